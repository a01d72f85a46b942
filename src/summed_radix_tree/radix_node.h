// One node of a summed radix tree: immutable once built, shared by an
// intrusive, non-atomic reference count.
//
// A `Leaf` holds 8 u64 values (0 = no entry). An `Internal` node of level L
// (1..21) holds 8 children, never null (an absent child is the thread's
// empty node), child d covering 8^L indices from base + d * 8^L. Every node
// caches the wrapping sum of the values beneath it and a 128-bit XXH3 hash of
// its content; an `Empty` node stores sum 0 and hash 0, which is what it
// counts as everywhere.
//
// Nodes never leave the thread that made them, which is why the counts need
// no atomics. The allocator keeps per-thread counters of live and allocated
// nodes for leak checks and benchmarks.

#ifndef VARNOX_SUMMED_RADIX_TREE_RADIX_NODE_H_
#define VARNOX_SUMMED_RADIX_TREE_RADIX_NODE_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnox {

enum class RadixNodeKind : uint8_t {
  Empty = 0,
  Leaf = 1,
  Internal = 2,
};

// A u64 index has 22 base-8 digits, so no level exceeds 21 and 8^level fits
// in 64 bits.
inline constexpr uint8_t MAX_RADIX_LEVEL = 21;
inline constexpr size_t RADIX_FANOUT = 8;

struct RadixHash {
  uint64_t lo = 0;
  uint64_t hi = 0;

  friend bool operator==(const RadixHash&, const RadixHash&) = default;
};

class RadixNode {
 public:
  RadixNode(const RadixNode&) = delete;
  RadixNode& operator=(const RadixNode&) = delete;

  RadixNodeKind kind() const { return kind_; }
  bool is_empty() const { return kind_ == RadixNodeKind::Empty; }
  bool is_leaf() const { return kind_ == RadixNodeKind::Leaf; }
  bool is_internal() const { return kind_ == RadixNodeKind::Internal; }
  // 0 unless `Internal`.
  uint8_t level() const { return level_; }
  uint64_t sum() const { return sum_; }
  RadixHash hash() const { return hash_; }
  uint64_t reference_count() const { return reference_count_; }

  // `Leaf` only.
  uint64_t value(size_t slot) const { return values_[slot]; }
  // `Internal` only.
  const RadixNode& child(size_t slot) const { return *children_[slot]; }

  // The raw reference-counting interface used by the tree operations.

  // A new `Empty` node with one reference.
  static RadixNode* make_empty();
  // A new `Leaf` with one reference; sum and hash computed.
  static RadixNode* make_leaf(const std::array<uint64_t, RADIX_FANOUT>& values);
  // A new `Internal` node with one reference. It adopts the one reference
  // that each element of `children` carries.
  static RadixNode* make_internal(uint8_t level, const std::array<RadixNode*, RADIX_FANOUT>& children);

  static RadixNode* acquire(RadixNode* node);
  // Drops one reference; at zero the node releases its children (slots 0..7
  // in order) and is freed. The depth is at most 22, so recursion is safe.
  static void release(RadixNode* node);

  RadixNode* child_ptr(size_t slot) const { return children_[slot]; }

  // Changing a node in place. Only for a node whose one reference the caller
  // holds (reference_count() == 1): nobody else can see the change, so to
  // every holder the node is still never changed once built. The caller
  // calls update_sum_and_hash() before anyone else can see it again.

  // A new node with `node`'s content and one reference; an `Internal` copy
  // takes a reference to each child.
  static RadixNode* make_copy(const RadixNode& node);
  // `Leaf` only.
  void set_value(size_t slot, uint64_t value) { values_[slot] = value; }
  // `Internal` only: the reference the node holds in `slot`.
  RadixNode*& child_slot(size_t slot) { return children_[slot]; }
  void update_sum_and_hash();

 private:
  RadixNode() = default;
  ~RadixNode() = default;

  // Empty nodes come from malloc, all others from the thread's node pool.
  static RadixNode* allocate(bool pooled);
  static void free(RadixNode* node);

  RadixNodeKind kind_ = RadixNodeKind::Empty;
  uint8_t level_ = 0;
  uint64_t reference_count_ = 1;
  uint64_t sum_ = 0;
  RadixHash hash_;
  union {
    uint64_t values_[RADIX_FANOUT];
    RadixNode* children_[RADIX_FANOUT];
  };
};

// The XXH3-128 (seed 0) hash of a `Leaf`: its 8 values as little-endian u64.
RadixHash leaf_hash(const std::array<uint64_t, RADIX_FANOUT>& values);
// The hash of an `Internal` node: each child's hash as 16 bytes (low half,
// then high half, little-endian; zeros for `Empty`). The level is not hashed:
// the shape follows from the content, so equal content gives equal hashes.
RadixHash hash_children(const std::array<RadixNode*, RADIX_FANOUT>& children);

// This thread's node allocations, for leak checks and benchmarks.
struct RadixNodeCounters {
  uint64_t allocated = 0;  // nodes ever made on this thread
  uint64_t live = 0;       // nodes made and not yet freed
  uint64_t peak_live = 0;  // the largest `live` since the last reset
};
const RadixNodeCounters& radix_node_counters();
// Sets `peak_live` to the current `live`.
void reset_radix_node_peak();

}  // namespace varnox

#endif  // VARNOX_SUMMED_RADIX_TREE_RADIX_NODE_H_
