// The summed radix tree: an exact per-SCC state of persistent maps with
// content hashes. (The walk's exact estimator uses reach sets instead,
// reach_set.h.)
//
// A persistent map from u64 index to u64 value (0 = no entry). Trees are
// never changed: `insert` and `union_with` return new roots that share with
// their operands every node they do not rebuild. The root's cached sum is
// the wrapping total of all values, and equal subtrees are recognised by
// their 128-bit hashes, so a union stops wherever both sides hold the same
// subtree.
//
// Shape invariants, which make the shape (and so the root hash) follow from
// the content alone, whatever the order of inserts and unions:
//  1. every tree is rooted at index 0;
//  2. children 1..7 of an `Internal` node of level L are `Empty` or exactly
//     one level lower (a `Leaf` when L is 1); child 0 may also be any lower
//     subtree (a `Leaf`, or an `Internal` node below L-1) covering the start
//     of its range.
//
// Trees are single-threaded: reference counts are not atomic, and each thread
// has its own empty node (`EMPTY_NODE`), which every absent child and every
// empty tree built on that thread refers to.

#ifndef VARNOX_SUMMED_RADIX_TREE_SUMMED_RADIX_TREE_H_
#define VARNOX_SUMMED_RADIX_TREE_SUMMED_RADIX_TREE_H_

#include <cstdint>
#include <optional>
#include <utility>

#include "summed_radix_tree/radix_node.h"

namespace varnox {

// One reference to a root node: a copy takes a reference, destruction
// releases it. A moved-from tree holds nothing and may only be assigned to
// or destroyed.
class SummedRadixTree {
 public:
  // The empty tree: a reference to this thread's `EMPTY_NODE`.
  SummedRadixTree();
  SummedRadixTree(const SummedRadixTree& other) : root_(RadixNode::acquire(other.root_)) {}
  SummedRadixTree(SummedRadixTree&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
  SummedRadixTree& operator=(const SummedRadixTree& other) {
    RadixNode* old = std::exchange(root_, RadixNode::acquire(other.root_));
    if (old != nullptr) RadixNode::release(old);
    return *this;
  }
  SummedRadixTree& operator=(SummedRadixTree&& other) noexcept {
    if (this != &other) {
      RadixNode* old = std::exchange(root_, std::exchange(other.root_, nullptr));
      if (old != nullptr) RadixNode::release(old);
    }
    return *this;
  }
  ~SummedRadixTree() {
    if (root_ != nullptr) RadixNode::release(root_);
  }

  // Takes over the one reference that `root` carries.
  static SummedRadixTree adopt(RadixNode* root) { return SummedRadixTree(root); }

  // A tree that holds at `index` the larger of the stored value and `value`
  // and every other entry as `root` holds it. When that is the stored value
  // (a value of 0 at an index without entry included) the result is `root`
  // itself.
  static SummedRadixTree insert(const SummedRadixTree& root, uint64_t index, uint64_t value);
  // Every index of `a` or `b`, with the larger value where both hold one.
  // Where the two share a subtree the result shares it too; of two equal
  // subtrees it takes the one with more references, `a`'s on ties.
  static SummedRadixTree union_with(const SummedRadixTree& a, const SummedRadixTree& b);

  // In content the same as `accumulator = insert(accumulator, ...)` and
  // `accumulator = union_with(accumulator, other)`, but the nodes that only
  // `accumulator` holds are changed in place instead of being rebuilt; every
  // other holder of a node still sees it unchanged.
  static void insert_into(SummedRadixTree& accumulator, uint64_t index, uint64_t value);
  static void union_into(SummedRadixTree& accumulator, const SummedRadixTree& other);

  // The wrapping sum of all values; 0 for an empty tree.
  uint64_t sum() const { return root_->sum(); }
  // The value stored at `index`, 0 for none.
  uint64_t get(uint64_t index) const;
  const RadixNode& root() const { return *root_; }

 private:
  explicit SummedRadixTree(RadixNode* root) : root_(root) {}

  RadixNode* root_;
};

// This thread's `EMPTY_NODE`, made at the first call on a thread; the thread
// keeps one reference until it ends.
SummedRadixTree init_empty_node();

// The operations of an exact sketch kept as a summed radix tree, on optional
// accumulators as the walk keeps them.

// insert(the accumulator's root, or `EMPTY_NODE` when absent; key; weight).
// The accumulator itself is left as it was.
SummedRadixTree add_scc_to_exact_sketch(const std::optional<SummedRadixTree>& accumulator, uint64_t key,
                                        uint64_t weight);
// The accumulator (or `EMPTY_NODE` when absent) with the SCC inserted, in
// place: the same content as add_scc_to_exact_sketch.
void add_scc_into_exact_sketch(std::optional<SummedRadixTree>& accumulator, uint64_t key, uint64_t weight);
// An absent `other` changes nothing; an absent accumulator shares `other`'s
// root; otherwise the accumulator becomes union_with(accumulator, other),
// built in place where the accumulator alone holds its nodes.
void merge_exact_sketch(std::optional<SummedRadixTree>& accumulator, const std::optional<SummedRadixTree>& other);
// The root's sum: the exact subtree size modulo 2^64.
inline uint64_t estimate_subtree_size(const SummedRadixTree& sketch) { return sketch.sum(); }

}  // namespace varnox

#endif  // VARNOX_SUMMED_RADIX_TREE_SUMMED_RADIX_TREE_H_
