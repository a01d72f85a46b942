// The largest common reachable object search: two best-first searches over
// one max-heap ordered by stored `subtree_size`.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_SEARCH_COMMON_REACHABLE_SEARCH_H_
#define VARNOX_HEAP_DUMP_EXPLORER_SEARCH_COMMON_REACHABLE_SEARCH_H_

#include <optional>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

Result<std::optional<ObjectId>> find_largest_common_reachable_object(const HeapDumpExplorer& explorer,
                                                                     ObjectId obj_id1, ObjectId obj_id2);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_SEARCH_COMMON_REACHABLE_SEARCH_H_
