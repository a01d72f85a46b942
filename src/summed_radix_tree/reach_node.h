// One node of a reach set (reach_set.h): a bitmap of REACH_LEAF_KEYS
// consecutive keys, or an inner node of REACH_FANOUT children, shared by an
// intrusive, non-atomic reference count.
//
// Two child values are no nodes at all: null is the empty range, and
// FULL_RANGE a range that holds every one of its keys. Neither is counted or
// freed, so taking or dropping a reference to them touches no memory.
//
// Nodes never leave the thread that made them, which is why the counts need
// no atomics. Each thread carves them from slabs of its own; the counters
// below are for leak checks and benchmarks.

#ifndef VARNOX_SUMMED_RADIX_TREE_REACH_NODE_H_
#define VARNOX_SUMMED_RADIX_TREE_REACH_NODE_H_

#include <cstddef>
#include <cstdint>

namespace varnox {

inline constexpr size_t REACH_FANOUT = 8;
inline constexpr unsigned REACH_FANOUT_BITS = 3;
// A leaf's bitmap: as many words as an inner node has children, so that
// both kinds are one size.
inline constexpr size_t REACH_LEAF_WORDS = REACH_FANOUT;
inline constexpr unsigned REACH_LEAF_BITS = 9;
inline constexpr uint64_t REACH_LEAF_KEYS = uint64_t{1} << REACH_LEAF_BITS;
static_assert(REACH_LEAF_KEYS == 64 * REACH_LEAF_WORDS);

struct ReachNode {
  uint32_t references;
  // 0 for a leaf; an inner node of level L covers REACH_LEAF_KEYS * 8^L
  // keys, each child (of level L - 1) an eighth of them.
  uint8_t level;
  // The wrapping sum of the weights of the keys beneath.
  uint64_t sum;
  union {
    uint64_t bits[REACH_LEAF_WORDS];    // leaf: bit i % 64 of word i / 64 is key base + i
    ReachNode* children[REACH_FANOUT];  // inner
  };
};

inline ReachNode* const FULL_RANGE = reinterpret_cast<ReachNode*>(uintptr_t{1});

// Whether `node` is a node of its own, neither null nor FULL_RANGE.
inline bool is_reach_node(const ReachNode* node) { return reinterpret_cast<uintptr_t>(node) > 1; }

// A new leaf or inner node with one reference. A leaf's bits and an inner
// node's children are clear; the caller fills them in, a child with a
// reference of its own.
ReachNode* make_reach_leaf(uint64_t sum);
ReachNode* make_reach_inner(uint8_t level, uint64_t sum);
// A new node with `node`'s content and one reference; an inner copy takes a
// reference to each child.
ReachNode* copy_reach_node(const ReachNode& node);

inline ReachNode* acquire_reach_node(ReachNode* node) {
  // A count past 2^32 - 1 ends the process; no walk comes near it.
  if (is_reach_node(node) && ++node->references == 0) __builtin_trap();
  return node;
}
// Drops one reference; at zero the node drops its children's and is freed.
// Depth is bounded by the levels, so recursion is safe.
void release_reach_node(ReachNode* node);

// This thread's node allocations.
struct ReachNodeCounters {
  uint64_t live = 0;       // nodes made and not yet freed
  uint64_t peak_live = 0;  // the largest `live` since the last reset
};
const ReachNodeCounters& reach_node_counters();
void reset_reach_node_peak();

}  // namespace varnox

#endif  // VARNOX_SUMMED_RADIX_TREE_REACH_NODE_H_
