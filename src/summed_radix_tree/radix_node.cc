#include "summed_radix_tree/radix_node.h"

// Inlined: the hashes of 64 and 128 bytes cost less than the call into the
// library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace varnox {
namespace {

// Plain per-thread counters: nodes are made and freed on one thread only.
thread_local RadixNodeCounters counters;

void store_le64(unsigned char* out, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof(value));
}

RadixHash from_digest(const XXH128_hash_t& digest) { return RadixHash{digest.low64, digest.high64}; }

}  // namespace

RadixNode* RadixNode::allocate() {
  // Running out of memory for a node ends the process at once.
  void* storage = std::malloc(sizeof(RadixNode));
  if (storage == nullptr) std::abort();
  ++counters.allocated;
  if (++counters.live > counters.peak_live) counters.peak_live = counters.live;
  return new (storage) RadixNode;
}

void RadixNode::free(RadixNode* node) {
  node->~RadixNode();
  std::free(node);
  --counters.live;
}

RadixNode* RadixNode::make_empty() {
  RadixNode* node = allocate();
  node->kind_ = RadixNodeKind::kEmpty;
  std::memset(node->values_, 0, sizeof(node->values_));
  return node;
}

RadixNode* RadixNode::make_leaf(const std::array<uint64_t, RADIX_FANOUT>& values) {
  RadixNode* node = allocate();
  node->kind_ = RadixNodeKind::kLeaf;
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
  RadixNode* node = allocate();
  node->kind_ = RadixNodeKind::kInternal;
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

RadixNode* RadixNode::acquire(RadixNode* node) {
  // A count past 2^64 - 1 ends the process; no input comes near it.
  if (++node->reference_count_ == 0) std::abort();
  return node;
}

void RadixNode::release(RadixNode* node) {
  if (--node->reference_count_ != 0) return;
  if (node->kind_ == RadixNodeKind::kInternal) {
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
