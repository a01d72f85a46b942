// Checks over whole summed radix trees for the tests: the entries a tree
// holds, and a full recomputation of its shape, sums and hashes.

#ifndef VARNOX_TESTS_SUMMED_RADIX_TREE_TREE_CHECKS_H_
#define VARNOX_TESTS_SUMMED_RADIX_TREE_TREE_CHECKS_H_

#include <cstdint>
#include <map>
#include <string>

#include "summed_radix_tree/summed_radix_tree.h"

namespace varnox::testing {

// Every index with a non-zero value, read by walking the nodes' ranges.
std::map<uint64_t, uint64_t> tree_entries(const SummedRadixTree& tree);

// Empty when the tree is well formed: rooted at 0, children of slots 1..7
// exactly one level lower, lower subtrees only along the leftmost path, every
// absent child this thread's empty node, no leaf without an entry, sums and
// hashes as recomputed. Otherwise the first problem found.
std::string tree_problem(const SummedRadixTree& tree);

// Empty when `x` and `y` are the same tree down to their sharing: wherever
// they hold different nodes, those have equal kind, level, sum, hash and
// reference count, and children that compare alike; where they hold the same
// node the walk stops. Otherwise the first difference found.
std::string sharing_difference(const SummedRadixTree& x, const SummedRadixTree& y);

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUMMED_RADIX_TREE_TREE_CHECKS_H_
