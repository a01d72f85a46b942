#include "summed_radix_tree/tree_checks.h"

#include <array>
#include <sstream>

namespace varnox::testing {
namespace {

uint64_t span_of(uint8_t level) { return uint64_t{1} << (3 * level); }

void collect(const RadixNode& node, uint64_t base, std::map<uint64_t, uint64_t>& out) {
  if (node.is_leaf()) {
    for (size_t i = 0; i < RADIX_FANOUT; ++i) {
      if (node.value(i) != 0) out[base + i] = node.value(i);
    }
  } else if (node.is_internal()) {
    for (size_t d = 0; d < RADIX_FANOUT; ++d) collect(node.child(d), base + d * span_of(node.level()), out);
  }
}

// `max_level` is the parent's level minus one. Lower subtrees arise only
// where a shorter tree was united into a taller one, so only along the
// leftmost path from the root (base 0) may a node be lower than that; every
// other node is `exact`: exactly at `max_level`.
std::string check(const RadixNode& node, const RadixNode& empty, int max_level, bool exact, const std::string& path) {
  std::ostringstream problem;
  if (node.is_empty()) {
    if (&node != &empty) problem << path << ": an empty node that is not this thread's EMPTY_NODE";
    return problem.str();
  }
  if (node.reference_count() == 0) return path + ": a reachable node without references";
  if (node.is_leaf()) {
    if (exact && max_level != 0) problem << path << ": a leaf where level " << max_level << " belongs";
    std::array<uint64_t, RADIX_FANOUT> values;
    uint64_t sum = 0;
    bool any = false;
    for (size_t i = 0; i < RADIX_FANOUT; ++i) {
      values[i] = node.value(i);
      sum += values[i];
      any = any || values[i] != 0;
    }
    if (!any) problem << path << ": a leaf without entries";
    if (sum != node.sum()) problem << path << ": leaf sum " << node.sum() << " instead of " << sum;
    if (!(leaf_hash(values) == node.hash())) problem << path << ": stale leaf hash";
    return problem.str();
  }
  if (!node.is_internal()) return path + ": unknown kind";
  const int level = node.level();
  if (level < 1 || level > MAX_RADIX_LEVEL) return path + ": level out of range";
  if (level > max_level || (exact && level != max_level)) {
    problem << path << ": level " << level << " below a parent that allows " << max_level;
    return problem.str();
  }
  std::array<RadixNode*, RADIX_FANOUT> children;
  uint64_t sum = 0;
  bool any_upper = false;
  for (size_t d = 0; d < RADIX_FANOUT; ++d) {
    const RadixNode& child = node.child(d);
    children[d] = const_cast<RadixNode*>(&child);
    sum += child.is_empty() ? 0 : child.sum();
    any_upper = any_upper || (d != 0 && !child.is_empty());
    std::string inner = check(child, empty, level - 1, exact || d != 0, path + "/" + std::to_string(d));
    if (!inner.empty()) return inner;
  }
  // Where the level is free (the root, slot 0) only slots 1..7 justify a
  // node of this level: with child 0 alone it would be a taller copy of that
  // child, and shapes would depend on history.
  if (!exact && !any_upper) problem << path << ": an internal node whose only child is child 0";
  if (sum != node.sum()) problem << path << ": internal sum " << node.sum() << " instead of " << sum;
  if (!(hash_children(children) == node.hash())) problem << path << ": stale internal hash";
  return problem.str();
}

std::string compare_sharing(const RadixNode& x, const RadixNode& y, const std::string& path) {
  if (&x == &y) return "";
  std::ostringstream problem;
  if (x.kind() != y.kind() || x.level() != y.level()) {
    problem << path << ": kinds or levels differ";
  } else if (x.sum() != y.sum() || !(x.hash() == y.hash())) {
    problem << path << ": sums or hashes differ";
  } else if (x.reference_count() != y.reference_count()) {
    problem << path << ": reference counts " << x.reference_count() << " and " << y.reference_count();
  } else if (x.is_internal()) {
    for (size_t d = 0; d < RADIX_FANOUT; ++d) {
      std::string inner = compare_sharing(x.child(d), y.child(d), path + "/" + std::to_string(d));
      if (!inner.empty()) return inner;
    }
  }
  return problem.str();
}

}  // namespace

std::string sharing_difference(const SummedRadixTree& x, const SummedRadixTree& y) {
  return compare_sharing(x.root(), y.root(), "root");
}

std::map<uint64_t, uint64_t> tree_entries(const SummedRadixTree& tree) {
  std::map<uint64_t, uint64_t> out;
  collect(tree.root(), 0, out);
  return out;
}

std::string tree_problem(const SummedRadixTree& tree) {
  const SummedRadixTree empty = init_empty_node();
  return check(tree.root(), empty.root(), MAX_RADIX_LEVEL, false, "root");
}

}  // namespace varnox::testing
