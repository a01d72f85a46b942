// The store as its callers see it: everything the binding layer calls.
//
//   open_explorer(db_path)                   store/environment.h
//   import_lines(explorer, source, ...)      import/import.h, import/import_source.h
//   get_object, get_type_summaries, count_for_type, get_page_count_for_type,
//   get_objects_by_type, get_objects_by_type_ordered_by_size
//                                            queries/queries.h
//   find_path_between_objects                search/path_search.h
//   find_largest_common_reachable_object     search/common_reachable_search.h
//
// with the values they take and give (base/records.h), their results and
// errors (base/result.h, store/error.h) and the one exception, for violated
// invariants (base/internal_failure.h).

#ifndef VARNOX_HEAP_DUMP_EXPLORER_HEAP_DUMP_EXPLORER_H_
#define VARNOX_HEAP_DUMP_EXPLORER_HEAP_DUMP_EXPLORER_H_

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/import/import.h"
#include "heap_dump_explorer/import/import_source.h"
#include "heap_dump_explorer/queries/queries.h"
#include "heap_dump_explorer/search/common_reachable_search.h"
#include "heap_dump_explorer/search/path_search.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

#endif  // VARNOX_HEAP_DUMP_EXPLORER_HEAP_DUMP_EXPLORER_H_
