// Reach sets: the exact estimator's per-SCC state. A reach set is a
// persistent set of keys whose weights it sums; the walk keeps one per closed
// SCC, holding the keys of the SCCs it reaches.
//
// Keys are numbered densely from 0 and each has one weight, fixed when the
// key is made (`ReachWeights`); sets share that table. A set is a trie over
// the key range: leaves are bitmaps of 512 keys, inner nodes have 8
// children, and the root's level is the lowest that covers the set's
// largest key. A range whose keys are all present is FULL_RANGE, one value
// whatever the range, so dense runs of keys cost nothing and equal runs
// compare equal by pointer. Every node caches the wrapping sum of its keys'
// weights.
//
// Sets are never changed once shared: `insert` and `unite` change in place
// only the nodes that the set alone holds (a count of 1), copy the shared
// ones on the way to a change, and allocate nothing when nothing changes
// (inserting a key that is there, uniting a subset). Where both operands hold
// the same node, or the other operand holds all that a node holds, the
// result shares it.
//
// Single-threaded, like the nodes (reach_node.h).

#ifndef VARNOX_SUMMED_RADIX_TREE_REACH_SET_H_
#define VARNOX_SUMMED_RADIX_TREE_REACH_SET_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/huge_page_allocator.h"
#include "summed_radix_tree/reach_node.h"

namespace varnox {

// The weights of the keys 0, 1, ..., as wrapping prefix sums.
class ReachWeights {
 public:
  // Makes key `size()` with `weight` and returns it.
  uint64_t add(uint64_t weight) {
    prefix_.push_back(prefix_.back() + weight);
    return prefix_.size() - 2;
  }
  uint64_t size() const { return prefix_.size() - 1; }
  // The wrapping sum of the weights of the keys [begin, end); end <= size().
  uint64_t range_sum(uint64_t begin, uint64_t end) const { return prefix_[end] - prefix_[begin]; }

 private:
  std::vector<uint64_t, HugePageAllocator<uint64_t>> prefix_{0};
};

// One reference to a root node (null for the empty set), never FULL_RANGE: a
// root always carries its own sum. A copy takes a reference, destruction
// drops it.
class ReachSet {
 public:
  ReachSet() = default;
  ReachSet(const ReachSet& other) : root_(acquire_reach_node(other.root_)) {}
  ReachSet(ReachSet&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
  ReachSet& operator=(const ReachSet& other) {
    release_reach_node(std::exchange(root_, acquire_reach_node(other.root_)));
    return *this;
  }
  ReachSet& operator=(ReachSet&& other) noexcept {
    if (this != &other) release_reach_node(std::exchange(root_, std::exchange(other.root_, nullptr)));
    return *this;
  }
  ~ReachSet() { release_reach_node(root_); }

  // The wrapping sum of the weights of the keys held.
  uint64_t sum() const { return root_ != nullptr ? root_->sum : 0; }
  bool contains(uint64_t key) const;
  const ReachNode* root() const { return root_; }

  // `key` < weights.size(). Adds the key to `set`.
  static void insert(ReachSet& set, uint64_t key, const ReachWeights& weights);
  // Adds every key of `other` to `set`; both use `weights`.
  static void unite(ReachSet& set, const ReachSet& other, const ReachWeights& weights);

 private:
  ReachNode* root_ = nullptr;
};

}  // namespace varnox

#endif  // VARNOX_SUMMED_RADIX_TREE_REACH_SET_H_
