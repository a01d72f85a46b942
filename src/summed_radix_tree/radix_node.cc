#include "summed_radix_tree/radix_node.h"

// Inlined: the hashes of 64 and 128 bytes cost less than the call into the
// library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace varnox {
namespace {

// Plain per-thread counters: nodes are made and freed on one thread only.
thread_local RadixNodeCounters counters;

void store_le64(unsigned char* out, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof(value));
}

RadixHash from_digest(const XXH128_hash_t& digest) { return RadixHash{digest.low64, digest.high64}; }

// Nodes never leave their thread, so each thread carves them from slabs of
// its own and keeps the freed ones on a free list: no locks, and much cheaper
// than malloc and free for millions of equal blocks. The pool exists while
// the thread has pooled nodes alive; when the last one is freed the slabs go
// back to the system, so a finished pass keeps no memory. Empty nodes are not
// pooled: a thread's EMPTY_NODE outlives every pass.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (char* slab : slabs_) std::free(slab);
  }

  void* allocate() {
    ++live_;
    if (free_ != nullptr) return std::exchange(free_, free_->next);
    if (bump_ == bump_end_) grow();
    return std::exchange(bump_, bump_ + sizeof(RadixNode));
  }

  // Returns whether the pool still has nodes alive.
  bool deallocate(void* block) {
    free_ = new (block) FreeBlock{free_};
    return --live_ != 0;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t NODES_PER_SLAB = 4096;

  void grow() {
    // Running out of memory for a node ends the process at once.
    char* slab = static_cast<char*>(std::malloc(NODES_PER_SLAB * sizeof(RadixNode)));
    if (slab == nullptr) std::abort();
    slabs_.push_back(slab);
    bump_ = slab;
    bump_end_ = slab + NODES_PER_SLAB * sizeof(RadixNode);
  }

  std::vector<char*> slabs_;
  FreeBlock* free_ = nullptr;
  char* bump_ = nullptr;
  char* bump_end_ = nullptr;
  uint64_t live_ = 0;
};

thread_local NodePool* pool = nullptr;

}  // namespace

RadixNode* RadixNode::allocate(bool pooled) {
  void* storage;
  if (pooled) {
    if (pool == nullptr) pool = new NodePool();
    storage = pool->allocate();
  } else {
    // Running out of memory for a node ends the process at once.
    storage = std::malloc(sizeof(RadixNode));
    if (storage == nullptr) std::abort();
  }
  ++counters.allocated;
  if (++counters.live > counters.peak_live) counters.peak_live = counters.live;
  return new (storage) RadixNode;
}

void RadixNode::free(RadixNode* node) {
  const bool pooled = !node->is_empty();
  node->~RadixNode();
  --counters.live;
  if (!pooled) {
    std::free(node);
  } else if (!pool->deallocate(node)) {
    delete std::exchange(pool, nullptr);
  }
}

RadixNode* RadixNode::make_empty() {
  RadixNode* node = allocate(/*pooled=*/false);
  node->kind_ = RadixNodeKind::Empty;
  std::memset(node->values_, 0, sizeof(node->values_));
  return node;
}

RadixNode* RadixNode::make_leaf(const std::array<uint64_t, RADIX_FANOUT>& values) {
  RadixNode* node = allocate(/*pooled=*/true);
  node->kind_ = RadixNodeKind::Leaf;
  uint64_t sum = 0;
  for (size_t i = 0; i < RADIX_FANOUT; ++i) {
    node->values_[i] = values[i];
    sum += values[i];  // wraps modulo 2^64
  }
  node->sum_ = sum;
  node->hash_ = leaf_hash(values);
  return node;
}

RadixNode* RadixNode::make_internal(uint8_t level, const std::array<RadixNode*, RADIX_FANOUT>& children) {
  RadixNode* node = allocate(/*pooled=*/true);
  node->kind_ = RadixNodeKind::Internal;
  node->level_ = level;
  uint64_t sum = 0;
  for (size_t i = 0; i < RADIX_FANOUT; ++i) {
    node->children_[i] = children[i];
    sum += children[i]->sum_;  // wraps; an `Empty` child adds its stored 0
  }
  node->sum_ = sum;
  node->hash_ = hash_children(children);
  return node;
}

RadixNode* RadixNode::make_copy(const RadixNode& node) {
  RadixNode* copy = allocate(/*pooled=*/true);
  copy->kind_ = node.kind_;
  copy->level_ = node.level_;
  copy->sum_ = node.sum_;
  copy->hash_ = node.hash_;
  if (node.kind_ == RadixNodeKind::Internal) {
    for (size_t i = 0; i < RADIX_FANOUT; ++i) copy->children_[i] = acquire(node.children_[i]);
  } else {
    std::memcpy(copy->values_, node.values_, sizeof(copy->values_));
  }
  return copy;
}

void RadixNode::update_sum_and_hash() {
  uint64_t sum = 0;
  if (kind_ == RadixNodeKind::Internal) {
    std::array<RadixNode*, RADIX_FANOUT> children;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) {
      children[i] = children_[i];
      sum += children_[i]->sum_;  // wraps
    }
    sum_ = sum;
    hash_ = hash_children(children);
  } else {
    std::array<uint64_t, RADIX_FANOUT> values;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) {
      values[i] = values_[i];
      sum += values_[i];  // wraps
    }
    sum_ = sum;
    hash_ = leaf_hash(values);
  }
}

RadixNode* RadixNode::acquire(RadixNode* node) {
  // A count past 2^64 - 1 ends the process; no input comes near it.
  if (++node->reference_count_ == 0) std::abort();
  return node;
}

void RadixNode::release(RadixNode* node) {
  if (--node->reference_count_ != 0) return;
  if (node->kind_ == RadixNodeKind::Internal) {
    for (size_t i = 0; i < RADIX_FANOUT; ++i) release(node->children_[i]);
  }
  free(node);
}

RadixHash leaf_hash(const std::array<uint64_t, RADIX_FANOUT>& values) {
  unsigned char bytes[RADIX_FANOUT * 8];
  for (size_t i = 0; i < RADIX_FANOUT; ++i) store_le64(bytes + 8 * i, values[i]);
  return from_digest(XXH3_128bits(bytes, sizeof(bytes)));
}

RadixHash hash_children(const std::array<RadixNode*, RADIX_FANOUT>& children) {
  unsigned char bytes[RADIX_FANOUT * 16];
  for (size_t i = 0; i < RADIX_FANOUT; ++i) {
    // An `Empty` node stores hash 0, so it contributes 16 zero bytes.
    const RadixHash hash = children[i]->hash();
    store_le64(bytes + 16 * i, hash.lo);
    store_le64(bytes + 16 * i + 8, hash.hi);
  }
  return from_digest(XXH3_128bits(bytes, sizeof(bytes)));
}

const RadixNodeCounters& radix_node_counters() { return counters; }

void reset_radix_node_peak() { counters.peak_live = counters.live; }

}  // namespace varnox
