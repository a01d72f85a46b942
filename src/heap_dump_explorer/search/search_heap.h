// The max-heap shared by the two searches of the largest common reachable
// object search.
//
// The heap is one array: the children of position p are at 2p+1 and 2p+2.
// Entries are ordered by `priority` alone; the exchange rules below fix the
// order among equal priorities, and with it which common object is found
// first, so they are part of the search's result: the standard library's heap
// functions promise no order among ties and must not stand in for these.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_HEAP_H_
#define VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_HEAP_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "heap_dump_explorer/base/records.h"

namespace varnox {

// One queued visit of an object by one of the two searches.
struct SearchEntry {
  std::vector<ObjectId> references;  // the record's, stored order, duplicates kept
  ObjectId id = 0;
  uint64_t priority = 0;  // the record's subtree_size
  bool side = false;      // false: the search from obj_id1; true: from obj_id2
};

using SearchHeap = std::vector<SearchEntry>;

// Adds `entry` at the end and lets it rise past strictly smaller parents
// only: it never rises past a parent of equal priority.
void push_search_entry(SearchHeap& heap, SearchEntry entry);

// Takes the root, or none when the heap is empty. The hole left at the root
// sinks to the bottom along the larger child (the right one on ties) without
// looking at the last entry, which is then put in the hole and rises as in a
// push.
std::optional<SearchEntry> pop_search_entry(SearchHeap& heap);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_HEAP_H_
