#include "summed_radix_tree/summed_radix_tree.h"

#include <algorithm>
#include <array>

namespace varnox {
namespace {

// Holds this thread's reference to its `EMPTY_NODE` until the thread ends.
// Trees still referring to the node keep it alive past that.
struct EmptyNodeHolder {
  RadixNode* node = nullptr;

  ~EmptyNodeHolder() {
    if (node != nullptr) RadixNode::release(std::exchange(node, nullptr));
  }
};

thread_local EmptyNodeHolder empty_node_holder;

RadixNode* empty_node() {
  if (empty_node_holder.node == nullptr) empty_node_holder.node = RadixNode::make_empty();
  return empty_node_holder.node;
}

// 8^level; level is at most 21, so this is at most 2^63.
uint64_t level_span(uint8_t level) { return uint64_t{1} << (3 * level); }

uint64_t stored_value(const RadixNode* node, uint64_t index) {
  uint64_t x = index;
  while (node->is_internal()) {
    const uint64_t span = level_span(node->level());
    const uint64_t digit = x / span;
    if (digit >= RADIX_FANOUT) return 0;  // beyond this node's range
    node = node->child_ptr(digit);
    x -= digit * span;
  }
  // An index beyond a root `Leaf`, or beyond a lower subtree in slot 0, has
  // no entry.
  if (node->is_leaf() && x < RADIX_FANOUT) return node->value(x);
  return 0;
}

// The digit of `index` at `level`: the child that holds it in a node of that
// level (the slot, for level 0).
size_t digit_at(uint64_t index, int level) { return (index >> (3 * level)) % RADIX_FANOUT; }

// The highest level of the one-entry tree of `index`: floor(log8 index), 0
// below 8. At most 21, as index >> 63 is the last digit.
int spine_top(uint64_t index) {
  int top = 0;
  while (top < MAX_RADIX_LEVEL && (index >> (3 * (top + 1))) != 0) ++top;
  return top;
}

// The node of level `level` of the one-entry tree ("spine") of `index` ->
// `value`, built bottom up: a `Leaf` with the value in its slot, then at each
// level an `Internal` node whose child at the index's digit is the node
// below and whose other children are empty. Its top node's non-empty child is
// never child 0, so it is already in canonical shape.
RadixNode* make_spine(int level, uint64_t index, uint64_t value, RadixNode* empty) {
  std::array<uint64_t, RADIX_FANOUT> values{};
  values[digit_at(index, 0)] = value;
  RadixNode* node = RadixNode::make_leaf(values);
  for (int g = 1; g <= level; ++g) {
    std::array<RadixNode*, RADIX_FANOUT> children;
    const size_t digit = digit_at(index, g);
    for (size_t d = 0; d < RADIX_FANOUT; ++d) children[d] = d == digit ? node : RadixNode::acquire(empty);
    node = RadixNode::make_internal(static_cast<uint8_t>(g), children);
  }
  return node;
}

// union_nodes(a, spine node of `level`) without building the spine nodes that
// the union would discard: it follows the union's cases with the spine's
// known shape, and builds spine nodes only where `a` is empty. The result is
// the same tree, sharing the same nodes of `a`, with the same counts.
//
// The case of equal hashes cannot arise: it would need `a` to hold exactly
// the spine's one entry here, that is the value already stored, which insert
// has returned early for (a value-0 spine would need an all-zero leaf, which
// no tree holds). The union's operand order only matters in that case, so it
// is ignored here.
RadixNode* union_with_spine(RadixNode* a, int level, uint64_t index, uint64_t value, RadixNode* empty) {
  if (a->is_empty()) return make_spine(level, index, value, empty);
  std::array<RadixNode*, RADIX_FANOUT> children;
  const int a_level = a->is_leaf() ? 0 : a->level();
  if (level == 0 && a_level == 0) {
    std::array<uint64_t, RADIX_FANOUT> values;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) values[i] = a->value(i);
    const size_t slot = digit_at(index, 0);
    values[slot] = std::max(values[slot], value);
    return RadixNode::make_leaf(values);
  }
  if (a_level > level) {
    // `a` is higher: the spine node merges into its child 0.
    children[0] = union_with_spine(a->child_ptr(0), level, index, value, empty);
    for (size_t d = 1; d < RADIX_FANOUT; ++d) children[d] = RadixNode::acquire(a->child_ptr(d));
    return RadixNode::make_internal(a->level(), children);
  }
  const size_t digit = digit_at(index, level);
  if (level > a_level) {
    // The spine node is higher: `a` merges into its child 0. (Only `a` on
    // the leftmost path can be lower, where the spine node is its top, whose
    // digit is never 0; the general form costs nothing.)
    children[0] = digit == 0 ? union_with_spine(a, level - 1, index, value, empty) : RadixNode::acquire(a);
    for (size_t d = 1; d < RADIX_FANOUT; ++d) {
      children[d] = d == digit ? make_spine(level - 1, index, value, empty) : RadixNode::acquire(empty);
    }
    return RadixNode::make_internal(static_cast<uint8_t>(level), children);
  }
  // Equal levels: only the child at the index's digit changes.
  for (size_t d = 0; d < RADIX_FANOUT; ++d) {
    children[d] = d == digit ? union_with_spine(a->child_ptr(d), level - 1, index, value, empty)
                             : RadixNode::acquire(a->child_ptr(d));
  }
  return RadixNode::make_internal(a->level(), children);
}

// Returns a new reference. The cases are tested in this order; the first that
// applies decides. Depth is bounded by the 22 levels.
RadixNode* union_nodes(RadixNode* a, RadixNode* b) {
  if (a->is_empty()) return RadixNode::acquire(b);
  if (b->is_empty()) return RadixNode::acquire(a);
  if (a->hash() == b->hash()) {
    // Equal content: share the copy that more holders already share, so the
    // two copies' nodes tend to collapse into one.
    return RadixNode::acquire(b->reference_count() > a->reference_count() ? b : a);
  }
  if (a->is_leaf() && b->is_leaf()) {
    std::array<uint64_t, RADIX_FANOUT> values;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) values[i] = std::max(a->value(i), b->value(i));
    return RadixNode::make_leaf(values);
  }
  // `higher` keeps its level and children; `lower` (a `Leaf` or a lower
  // `Internal` node) covers the start of `higher`'s range and merges into
  // child 0, the higher operand first.
  RadixNode* higher = nullptr;
  RadixNode* lower = nullptr;
  if (a->is_internal() && (b->is_leaf() || a->level() > b->level())) {
    higher = a;
    lower = b;
  } else if (b->is_internal() && (a->is_leaf() || b->level() > a->level())) {
    higher = b;
    lower = a;
  }
  std::array<RadixNode*, RADIX_FANOUT> children;
  if (higher != nullptr) {
    children[0] = union_nodes(higher->child_ptr(0), lower);
    for (size_t d = 1; d < RADIX_FANOUT; ++d) children[d] = RadixNode::acquire(higher->child_ptr(d));
    return RadixNode::make_internal(higher->level(), children);
  }
  for (size_t d = 0; d < RADIX_FANOUT; ++d) children[d] = union_nodes(a->child_ptr(d), b->child_ptr(d));
  return RadixNode::make_internal(a->level(), children);
}

// ---- In place ----------------------------------------------------------------
//
// The same unions and inserts, on a slot that holds one reference: the
// result goes into the slot. Wherever the slot's tree alone holds a node
// (its count is 1), that node is changed in place; a node held elsewhere
// too is copied first, once, and the copy is then the slot's own. Each
// returns whether the slot's content changed; the nodes above then update
// their sums and hashes. Case for case, the content is that of the
// functions above; only which of two equal subtrees is shared may differ.

// Gives `*slot` a node of its own, copying a shared one.
void make_own(RadixNode*& slot) {
  if (slot->reference_count() == 1) return;
  RadixNode* copy = RadixNode::make_copy(*slot);
  RadixNode::release(std::exchange(slot, copy));
}

// Applies `change` to child `d` of `*slot` (an `Internal` node). A shared
// node is copied only when the child's content does change.
template <typename Change>
bool change_child(RadixNode*& slot, size_t d, Change change) {
  if (slot->reference_count() == 1) return change(slot->child_slot(d));
  RadixNode* child = RadixNode::acquire(slot->child_ptr(d));
  if (!change(child)) {
    RadixNode::release(child);
    return false;
  }
  make_own(slot);
  RadixNode::release(std::exchange(slot->child_slot(d), child));
  return true;
}

// Every absent child is this thread's `empty` node, so emptiness is tested
// on the pointer, without touching the node.
bool union_in_place(RadixNode*& a, RadixNode* b, RadixNode* empty) {
  if (b == empty || a == b) return false;
  if (a == empty) {
    RadixNode::release(std::exchange(a, RadixNode::acquire(b)));
    return true;
  }
  if (a->hash() == b->hash()) {
    // Equal content: share the copy that more holders already share.
    if (b->reference_count() > a->reference_count()) RadixNode::release(std::exchange(a, RadixNode::acquire(b)));
    return false;
  }
  if (a->is_leaf() && b->is_leaf()) {
    bool changed = false;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) changed = changed || b->value(i) > a->value(i);
    if (!changed) return false;
    make_own(a);
    for (size_t i = 0; i < RADIX_FANOUT; ++i) a->set_value(i, std::max(a->value(i), b->value(i)));
    a->update_sum_and_hash();
    return true;
  }
  if (a->is_internal() && (b->is_leaf() || a->level() > b->level())) {
    // `b` is lower: it merges into `a`'s child 0.
    if (!change_child(a, 0, [&](RadixNode*& child) { return union_in_place(child, b, empty); })) return false;
    a->update_sum_and_hash();
    return true;
  }
  if (b->is_internal() && (a->is_leaf() || b->level() > a->level())) {
    // `b` is higher: the result is `b` with `a` merged into its child 0. It
    // reaches beyond `a`'s range, so it differs from `a`.
    RadixNode* result = RadixNode::make_copy(*b);
    union_in_place(result->child_slot(0), a, empty);
    result->update_sum_and_hash();
    RadixNode::release(std::exchange(a, result));
    return true;
  }
  bool changed = false;
  for (size_t d = 0; d < RADIX_FANOUT; ++d) {
    RadixNode* other = b->child_ptr(d);
    if (other == a->child_ptr(d) || other == empty) continue;
    changed |= change_child(a, d, [&](RadixNode*& child) { return union_in_place(child, other, empty); });
  }
  if (changed) a->update_sum_and_hash();
  return changed;
}

// Raises the value at `index` (whose one-entry tree has its top at `level`)
// to `value`, which is larger than the stored one.
bool insert_in_place(RadixNode*& a, int level, uint64_t index, uint64_t value, RadixNode* empty) {
  if (a == empty) {
    RadixNode::release(std::exchange(a, make_spine(level, index, value, empty)));
    return true;
  }
  const int a_level = a->is_leaf() ? 0 : a->level();
  if (level == 0 && a_level == 0) {
    make_own(a);
    const size_t slot = digit_at(index, 0);
    a->set_value(slot, std::max(a->value(slot), value));
    a->update_sum_and_hash();
    return true;
  }
  if (a_level > level) {
    change_child(a, 0, [&](RadixNode*& child) { return insert_in_place(child, level, index, value, empty); });
    a->update_sum_and_hash();
    return true;
  }
  const size_t digit = digit_at(index, level);
  if (level > a_level) {
    // The index lies above `a`'s range: a new node of the spine's level
    // whose child 0 is `a` (the spine's top digit is never 0 there).
    std::array<RadixNode*, RADIX_FANOUT> children;
    children[0] = a;  // the slot's reference moves into the new node
    if (digit == 0) insert_in_place(children[0], level - 1, index, value, empty);
    for (size_t d = 1; d < RADIX_FANOUT; ++d) {
      children[d] = d == digit ? make_spine(level - 1, index, value, empty) : RadixNode::acquire(empty);
    }
    a = RadixNode::make_internal(static_cast<uint8_t>(level), children);
    return true;
  }
  change_child(a, digit, [&](RadixNode*& child) { return insert_in_place(child, level - 1, index, value, empty); });
  a->update_sum_and_hash();
  return true;
}

}  // namespace

void SummedRadixTree::union_into(SummedRadixTree& accumulator, const SummedRadixTree& other) {
  union_in_place(accumulator.root_, other.root_, empty_node());
}

void SummedRadixTree::insert_into(SummedRadixTree& accumulator, uint64_t index, uint64_t value) {
  // Values only grow: a value at most the stored one changes nothing.
  if (value <= stored_value(accumulator.root_, index)) return;
  insert_in_place(accumulator.root_, spine_top(index), index, value, empty_node());
}

SummedRadixTree::SummedRadixTree() : root_(RadixNode::acquire(empty_node())) {}

SummedRadixTree SummedRadixTree::insert(const SummedRadixTree& root, uint64_t index, uint64_t value) {
  if (stored_value(root.root_, index) == value) return root;
  return adopt(union_with_spine(root.root_, spine_top(index), index, value, empty_node()));
}

SummedRadixTree SummedRadixTree::union_with(const SummedRadixTree& a, const SummedRadixTree& b) {
  return adopt(union_nodes(a.root_, b.root_));
}

uint64_t SummedRadixTree::get(uint64_t index) const { return stored_value(root_, index); }

SummedRadixTree init_empty_node() { return SummedRadixTree(); }

SummedRadixTree add_scc_to_exact_sketch(const std::optional<SummedRadixTree>& accumulator, uint64_t key,
                                        uint64_t weight) {
  if (accumulator.has_value()) return SummedRadixTree::insert(*accumulator, key, weight);
  return SummedRadixTree::insert(init_empty_node(), key, weight);
}

void merge_exact_sketch(std::optional<SummedRadixTree>& accumulator, const std::optional<SummedRadixTree>& other) {
  if (!other.has_value()) return;
  if (!accumulator.has_value()) {
    accumulator = *other;
    return;
  }
  SummedRadixTree::union_into(*accumulator, *other);
}

void add_scc_into_exact_sketch(std::optional<SummedRadixTree>& accumulator, uint64_t key, uint64_t weight) {
  if (!accumulator.has_value()) accumulator.emplace();
  SummedRadixTree::insert_into(*accumulator, key, weight);
}

}  // namespace varnox
