#include "summed_radix_tree/reach_set.h"

#include <bit>
#include <cstddef>

namespace varnox {
namespace {

// The number of keys a node of `level` covers. Keys stay below 2^63, so the
// level stays below 20 and the span fits.
uint64_t span(unsigned level) { return uint64_t{1} << (REACH_LEAF_BITS + REACH_FANOUT_BITS * level); }

// The lowest level whose root covers `key`.
unsigned level_for(uint64_t key) {
  unsigned level = 0;
  while (key >= span(level)) ++level;
  return level;
}

// Child `digit` of a node of `level` (> 0) that covers `key`.
size_t digit_of(uint64_t key, unsigned level) {
  return (key >> (REACH_LEAF_BITS + REACH_FANOUT_BITS * (level - 1))) % REACH_FANOUT;
}

constexpr uint64_t ALL_BITS = ~uint64_t{0};

// What a change did beneath a slot: whether it changed, and the weight of
// the keys it added (wrapping), which the nodes above add to their sums.
struct Change {
  bool changed = false;
  uint64_t added = 0;
};

void replace(ReachNode*& slot, ReachNode* node) { release_reach_node(std::exchange(slot, node)); }

// The wrapping sum of the weights of `bits`, a leaf's word whose bit 0 is key
// `base`: one range of the prefix sums per run of set bits.
uint64_t bits_sum(uint64_t bits, uint64_t base, const ReachWeights& weights) {
  uint64_t sum = 0;
  while (bits != 0) {
    const unsigned start = static_cast<unsigned>(std::countr_zero(bits));
    const unsigned end = start + static_cast<unsigned>(std::countr_one(bits >> start));
    sum += weights.range_sum(base + start, base + end);
    bits = end == 64 ? 0 : bits & (ALL_BITS << end);
  }
  return sum;
}

// Whether a node holds every key of its range; only a root can, as every
// other such node is FULL_RANGE.
bool holds_all(const ReachNode* node) {
  if (node->level == 0) {
    for (uint64_t word : node->bits) {
      if (word != ALL_BITS) return false;
    }
    return true;
  }
  for (const ReachNode* child : node->children) {
    if (child != FULL_RANGE) return false;
  }
  return true;
}

// `node` (with one reference, which the result takes over), or a root's
// worth of keys, under child 0 of new nodes up to `level`.
ReachNode* lift(ReachNode* node, unsigned level) {
  const uint64_t sum = node->sum;
  unsigned from = node->level;
  if (holds_all(node)) replace(node, FULL_RANGE);
  for (unsigned l = from + 1; l <= level; ++l) {
    ReachNode* parent = make_reach_inner(static_cast<uint8_t>(l), sum);
    parent->children[0] = node;
    node = parent;
  }
  return node;
}

// The nodes of `level` down to the leaf that hold `key` alone.
ReachNode* path(uint64_t key, unsigned level, uint64_t weight) {
  ReachNode* node = make_reach_leaf(weight);
  node->bits[key % REACH_LEAF_KEYS / 64] = uint64_t{1} << (key % 64);
  for (unsigned l = 1; l <= level; ++l) {
    ReachNode* parent = make_reach_inner(static_cast<uint8_t>(l), weight);
    parent->children[digit_of(key, l)] = node;
    node = parent;
  }
  return node;
}

// Applies `change` to child `d` of `*slot`, an inner node. A node the slot
// alone holds is changed in place; a shared one is copied, once, and only
// when the child does change.
template <typename ChangeChild>
Change change_child(ReachNode*& slot, size_t d, ChangeChild change) {
  ReachNode* node = slot;
  if (node->references == 1) {
    const Change changed = change(node->children[d]);
    node->sum += changed.added;
    return changed;
  }
  ReachNode* child = acquire_reach_node(node->children[d]);
  const Change changed = change(child);
  if (!changed.changed) {
    release_reach_node(child);
    return changed;
  }
  ReachNode* copy = copy_reach_node(*node);
  replace(copy->children[d], child);
  copy->sum += changed.added;
  replace(slot, copy);
  return changed;
}

// After a change beneath an inner node of the slot's own: a node below a
// root whose children are all full becomes FULL_RANGE.
void settle_full(ReachNode*& slot, bool root) {
  if (!root && holds_all(slot)) replace(slot, FULL_RANGE);
}

Change unite_leaves(ReachNode*& slot, ReachNode* other, uint64_t base, const ReachWeights& weights, bool root) {
  uint64_t added = 0;
  bool fresh = false;
  bool all = true;     // the union holds every key
  bool theirs = true;  // the union is what `other` holds
  for (size_t w = 0; w < REACH_LEAF_WORDS; ++w) {
    const uint64_t ours = slot->bits[w];
    const uint64_t new_bits = other->bits[w] & ~ours;
    if (new_bits != 0) {
      fresh = true;
      added += bits_sum(new_bits, base + 64 * w, weights);
    }
    all = all && (ours | other->bits[w]) == ALL_BITS;
    theirs = theirs && (ours & ~other->bits[w]) == 0;
  }
  if (!fresh) {
    // Equal leaves: share `other`'s, so that later unions meet one pointer.
    // (Below a shared node the caller drops this.)
    if (theirs) replace(slot, acquire_reach_node(other));
    return {};
  }
  if (all && !root) {
    replace(slot, FULL_RANGE);
  } else if (theirs) {
    replace(slot, acquire_reach_node(other));
  } else {
    if (slot->references != 1) replace(slot, copy_reach_node(*slot));
    for (size_t w = 0; w < REACH_LEAF_WORDS; ++w) slot->bits[w] |= other->bits[w];
    slot->sum += added;
  }
  return {.changed = true, .added = added};
}

// Adds the keys of `other` to the slot's; both cover the same range, of
// `level` from `base`. Below a root, `other` is not a node that holds all
// its range: that is FULL_RANGE there.
Change unite_nodes(ReachNode*& slot, ReachNode* other, unsigned level, uint64_t base, const ReachWeights& weights,
                   bool root) {
  if (other == nullptr || slot == other || slot == FULL_RANGE) return {};
  if (other == FULL_RANGE) {
    // Only below a root: a root is never FULL_RANGE.
    const uint64_t had = slot == nullptr ? 0 : slot->sum;
    replace(slot, FULL_RANGE);
    return {.changed = true, .added = weights.range_sum(base, base + span(level)) - had};
  }
  if (slot == nullptr) {
    slot = acquire_reach_node(other);
    return {.changed = true, .added = other->sum};
  }
  if (level == 0) return unite_leaves(slot, other, base, weights, root);

  // The children to unite are fetched first, so that their misses overlap
  // rather than come one after the other's whole union.
  for (size_t d = 0; d < REACH_FANOUT; ++d) {
    ReachNode* theirs = other->children[d];
    ReachNode* ours = slot->children[d];
    if (!is_reach_node(theirs) || theirs == ours || ours == FULL_RANGE) continue;
    __builtin_prefetch(theirs);
    if (is_reach_node(ours)) __builtin_prefetch(ours);
  }
  Change total;
  const uint64_t child_span = span(level - 1);
  for (size_t d = 0; d < REACH_FANOUT; ++d) {
    ReachNode* theirs = other->children[d];
    const ReachNode* ours = slot->children[d];
    if (theirs == nullptr || theirs == ours || ours == FULL_RANGE) continue;
    const Change changed = change_child(slot, d, [&](ReachNode*& child) {
      return unite_nodes(child, theirs, level - 1, base + d * child_span, weights, false);
    });
    total.changed = total.changed || changed.changed;
    total.added += changed.added;
  }
  // A node of the slot's own (as every changed one is) that came out equal
  // to `other` gives way to `other`.
  if (slot->references != 1) return total;
  bool theirs_everywhere = true;
  for (size_t d = 0; d < REACH_FANOUT; ++d) theirs_everywhere = theirs_everywhere && slot->children[d] == other->children[d];
  if (theirs_everywhere) {
    replace(slot, acquire_reach_node(other));
  } else if (total.changed) {
    settle_full(slot, root);
  }
  return total;
}

// Adds the keys of `other`, a root of a lower level, to the slot's node of
// `level`, which covers the start of the key range as `other` does.
Change unite_lower(ReachNode*& slot, unsigned level, ReachNode* other, const ReachWeights& weights, bool root) {
  if (level == other->level) {
    // `other` is a root; below ours, one that holds all its range is
    // FULL_RANGE.
    return unite_nodes(slot, !root && holds_all(other) ? FULL_RANGE : other, level, 0, weights, root);
  }
  if (slot == FULL_RANGE) return {};
  if (slot == nullptr) {
    slot = lift(acquire_reach_node(other), level);
    return {.changed = true, .added = other->sum};
  }
  const Change changed = change_child(
      slot, 0, [&](ReachNode*& child) { return unite_lower(child, level - 1, other, weights, false); });
  if (changed.changed) settle_full(slot, root);
  return changed;
}

Change insert_key(ReachNode*& slot, unsigned level, uint64_t base, uint64_t key, const ReachWeights& weights,
                  bool root) {
  if (slot == FULL_RANGE) return {};
  const uint64_t weight = weights.range_sum(key, key + 1);
  if (slot == nullptr) {
    slot = path(key, level, weight);
    return {.changed = true, .added = weight};
  }
  if (level == 0) {
    const size_t word = (key - base) / 64;
    const uint64_t bit = uint64_t{1} << (key % 64);
    if ((slot->bits[word] & bit) != 0) return {};
    if (slot->references != 1) replace(slot, copy_reach_node(*slot));
    slot->bits[word] |= bit;
    slot->sum += weight;
    if (!root && holds_all(slot)) replace(slot, FULL_RANGE);
    return {.changed = true, .added = weight};
  }
  const size_t d = digit_of(key, level);
  const uint64_t child_span = span(level - 1);
  const Change changed = change_child(slot, d, [&](ReachNode*& child) {
    return insert_key(child, level - 1, base + d * child_span, key, weights, false);
  });
  if (changed.changed && slot->children[d] == FULL_RANGE) settle_full(slot, root);
  return changed;
}

}  // namespace

bool ReachSet::contains(uint64_t key) const {
  const ReachNode* node = root_;
  if (node == nullptr || key >= span(node->level)) return false;
  for (unsigned level = node->level; level > 0; --level) {
    node = node->children[digit_of(key, level)];
    if (!is_reach_node(node)) return node == FULL_RANGE;
  }
  return (node->bits[key % REACH_LEAF_KEYS / 64] >> (key % 64) & 1) != 0;
}

void ReachSet::insert(ReachSet& set, uint64_t key, const ReachWeights& weights) {
  const unsigned level = level_for(key);
  if (set.root_ == nullptr) {
    set.root_ = path(key, level, weights.range_sum(key, key + 1));
    return;
  }
  if (set.root_->level < level) set.root_ = lift(set.root_, level);
  insert_key(set.root_, set.root_->level, 0, key, weights, true);
}

void ReachSet::unite(ReachSet& set, const ReachSet& other, const ReachWeights& weights) {
  ReachNode* theirs = other.root_;
  if (theirs == nullptr || theirs == set.root_) return;
  if (set.root_ == nullptr) {
    set.root_ = acquire_reach_node(theirs);
    return;
  }
  if (set.root_->level < theirs->level) set.root_ = lift(set.root_, theirs->level);
  unite_lower(set.root_, set.root_->level, theirs, weights, true);
}

}  // namespace varnox
