// The reference path search: one shortest chain of references from a start
// object to an end object.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_SEARCH_PATH_SEARCH_H_
#define VARNOX_HEAP_DUMP_EXPLORER_SEARCH_PATH_SEARCH_H_

#include <optional>
#include <unordered_set>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

// A set of ids as the caller gives it (`avoiding_ids`). The walk's own flat
// set is another type, tarjan/id_map.h's `IdSet`.
using ObjectIdSet = std::unordered_set<ObjectId>;

// The path from `start_id` to `end_id`, or none when no chain is found.
Result<std::optional<std::vector<ObjectSummary>>> find_path_between_objects(const HeapDumpExplorer& explorer,
                                                                            ObjectId start_id, ObjectId end_id,
                                                                            const ObjectIdSet& avoiding_ids);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_SEARCH_PATH_SEARCH_H_
