#include "heap_dump_explorer/search/search_heap.h"

#include <utility>

namespace varnox {
namespace {

// Puts `entry` into the empty place `pos`, letting it rise past strictly
// smaller parents only; every other position holds a heap entry.
void place_rising(SearchHeap& heap, size_t pos, SearchEntry entry) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!(heap[parent].priority < entry.priority)) break;
    heap[pos] = std::move(heap[parent]);
    pos = parent;
  }
  heap[pos] = std::move(entry);
}

}  // namespace

void push_search_entry(SearchHeap& heap, SearchEntry entry) {
  heap.emplace_back();
  place_rising(heap, heap.size() - 1, std::move(entry));
}

std::optional<SearchEntry> pop_search_entry(SearchHeap& heap) {
  if (heap.empty()) return std::nullopt;
  SearchEntry last = std::move(heap.back());
  heap.pop_back();
  if (heap.empty()) return last;

  SearchEntry root = std::move(heap[0]);
  const size_t m = heap.size();
  size_t pos = 0;
  size_t child = 1;
  // The hole sinks while both children exist, to the larger one, the right
  // one when they are equal; `last` is not compared on the way down.
  while (child + 1 < m) {
    if (heap[child].priority <= heap[child + 1].priority) ++child;
    heap[pos] = std::move(heap[child]);
    pos = child;
    child = 2 * pos + 1;
  }
  if (child + 1 == m) {
    heap[pos] = std::move(heap[child]);
    pos = child;
  }
  place_rising(heap, pos, std::move(last));
  return root;
}

}  // namespace varnox
