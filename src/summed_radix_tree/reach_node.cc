#include "summed_radix_tree/reach_node.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace varnox {
namespace {

thread_local ReachNodeCounters counters;

// Blocks of one size carved from slabs, freed ones kept on a list: no locks,
// and much cheaper than malloc and free for millions of equal blocks. The
// slabs go back to the system when the last block is freed, so a finished
// walk keeps no memory.
template <size_t BLOCK>
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { release_slabs(); }

  void* allocate() {
    ++live_;
    if (free_ != nullptr) return std::exchange(free_, free_->next);
    if (bump_ == bump_end_) grow();
    return std::exchange(bump_, bump_ + BLOCK);
  }

  void deallocate(void* block) {
    free_ = new (block) FreeBlock{free_};
    if (--live_ == 0) release_slabs();
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  // One huge page: sets are walked in no order, and with small pages the
  // translations would miss as often as the nodes do.
  static constexpr size_t SLAB_BYTES = size_t{2} << 20;

  void grow() {
    // Running out of memory for a node ends the process at once.
    char* slab = static_cast<char*>(std::aligned_alloc(SLAB_BYTES, SLAB_BYTES));
    if (slab == nullptr) std::abort();
    madvise(slab, SLAB_BYTES, MADV_HUGEPAGE);
    slabs_.push_back(slab);
    bump_ = slab;
    bump_end_ = slab + SLAB_BYTES / BLOCK * BLOCK;
  }

  void release_slabs() {
    for (char* slab : slabs_) std::free(slab);
    slabs_.clear();
    free_ = nullptr;
    bump_ = bump_end_ = nullptr;
  }

  std::vector<char*> slabs_;
  FreeBlock* free_ = nullptr;
  char* bump_ = nullptr;
  char* bump_end_ = nullptr;
  uint64_t live_ = 0;
};

thread_local BlockPool<sizeof(ReachNode)> pool;

ReachNode* allocate(uint8_t level) {
  void* storage = pool.allocate();
  if (++counters.live > counters.peak_live) counters.peak_live = counters.live;
  auto* node = static_cast<ReachNode*>(storage);
  node->references = 1;
  node->level = level;
  return node;
}

}  // namespace

ReachNode* make_reach_leaf(uint64_t sum) {
  ReachNode* node = allocate(0);
  node->sum = sum;
  for (uint64_t& word : node->bits) word = 0;
  return node;
}

ReachNode* make_reach_inner(uint8_t level, uint64_t sum) {
  ReachNode* node = allocate(level);
  node->sum = sum;
  for (ReachNode*& child : node->children) child = nullptr;
  return node;
}

ReachNode* copy_reach_node(const ReachNode& node) {
  ReachNode* copy = allocate(node.level);
  copy->sum = node.sum;
  if (node.level == 0) {
    for (size_t w = 0; w < REACH_LEAF_WORDS; ++w) copy->bits[w] = node.bits[w];
  } else {
    for (size_t d = 0; d < REACH_FANOUT; ++d) copy->children[d] = acquire_reach_node(node.children[d]);
  }
  return copy;
}

void release_reach_node(ReachNode* node) {
  if (!is_reach_node(node) || --node->references != 0) return;
  --counters.live;
  if (node->level != 0) {
    for (ReachNode* child : node->children) release_reach_node(child);
  }
  pool.deallocate(node);
}

const ReachNodeCounters& reach_node_counters() { return counters; }

void reset_reach_node_peak() { counters.peak_live = counters.live; }

}  // namespace varnox
