/*
 * Tests a persistent, reference-counted radix tree that maps u64 indices to u64 values, keeps
 * wrapping sums, and hashes each node with XXH3-128. The tests check node shape, sharing of
 * unchanged subtrees, per-thread node counts, and that inserts and unions give one canonical tree
 * whatever their order. Every test starts from the calling thread's empty tree, which
 * `init_empty_node` returns. `tree_entries` reads a tree's content, and `tree_problem` is expected
 * to return an empty string for a well-formed tree. The fixture checks in TearDown that each test
 * released every node it made.
 */
#include "summed_radix_tree/summed_radix_tree.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "summed_radix_tree/tree_checks.h"

namespace varnox {
namespace {

using testing::tree_entries;
using testing::tree_problem;
using Entries = std::map<uint64_t, uint64_t>;

// All 64 bits set; used as the largest index and as a value whose sum with 2 wraps to 1.
constexpr uint64_t U64_MAX = ~uint64_t{0};

// Every test must free every node it made: the live count on this thread
// returns to where it was (the thread's EMPTY_NODE stays).
class SummedRadixTreeTest : public ::testing::Test {
 protected:
  // The baseline is read after the thread's empty node exists, so the one node that outlives every
  // test is not counted as a leak.
  void SetUp() override {
    empty_ = init_empty_node();
    live_before_ = radix_node_counters().live;
  }
  // Runs after the test body's locals are destroyed, so any tree still holding nodes at this point
  // shows up as a leak.
  void TearDown() override { EXPECT_EQ(radix_node_counters().live, live_before_) << "nodes leaked"; }

  // Tests start new trees from this copy rather than calling `init_empty_node` again.
  const SummedRadixTree& empty() const { return empty_; }
  // Used for pointer identity: empty children and no-op inserts must point at this very node, not
  // at an equal copy.
  const RadixNode* empty_node() const { return &empty_.root(); }

  // `insert` is functional and returns a new tree, so the result is reassigned at each step. A
  // repeated index keeps the larger value, and a value of 0 adds nothing; the order-independence
  // tests check both.
  SummedRadixTree build(const std::vector<std::pair<uint64_t, uint64_t>>& entries) const {
    SummedRadixTree tree = empty_;
    for (const auto& [index, value] : entries) tree = SummedRadixTree::insert(tree, index, value);
    return tree;
  }

 private:
  // Also initialised in SetUp, so the member is never used before the thread's empty node exists.
  SummedRadixTree empty_ = init_empty_node();
  uint64_t live_before_ = 0;
};

TEST_F(SummedRadixTreeTest, InsertBuildsTheOneEntrySpine) {
  struct Case {
    const char* name;
    uint64_t index;
    // With RADIX_FANOUT 8, each level consumes three bits of the index. The leaf takes the lowest
    // three bits, and each internal level above it takes the next three.
    std::vector<size_t> digits;  // the non-empty child of each Internal level, top down
    size_t leaf_slot;
  };
  // Worked case for U64_MAX: the leaf and 20 internal levels cover 3 + 60 = 63 bits. A 21st level
  // holds the top bit, so its digit is 1, and the 20 levels below it each pick digit 7.
  std::vector<size_t> top_of_max = {1};
  top_of_max.insert(top_of_max.end(), 20, 7);
  const Case cases[] = {
      {"index 5: a leaf", 5, {}, 5},
      {"index 8: level 1", 8, {1}, 0},
      {"index 64: level 2", 64, {1, 0}, 0},
      {"index 2^64-1: 21 levels", U64_MAX, top_of_max, 7},
  };
  // Each case inserts value 7 into the empty tree and then walks the single non-empty path down to
  // the leaf.
  for (const Case& c : cases) {
    const SummedRadixTree tree = SummedRadixTree::insert(empty(), c.index, 7);
    EXPECT_EQ(tree.sum(), 7u) << c.name;
    EXPECT_EQ(tree_problem(tree), "") << c.name;
    EXPECT_EQ(tree_entries(tree), (Entries{{c.index, 7}})) << c.name;
    const RadixNode* node = &tree.root();
    for (size_t depth = 0; depth < c.digits.size(); ++depth) {
      ASSERT_TRUE(node->is_internal()) << c.name;
      // Levels count down towards the leaf. For index 64 the root is level 2, its child is level
      // 1, and the leaf sits below that.
      EXPECT_EQ(node->level(), c.digits.size() - depth) << c.name;
      EXPECT_EQ(node->sum(), 7u) << c.name;
      for (size_t d = 0; d < RADIX_FANOUT; ++d) {
        if (d != c.digits[depth]) {
          // Every other slot must be the shared empty node itself; a freshly allocated empty node
          // would fail this check.
          EXPECT_EQ(&node->child(d), empty_node()) << c.name << " depth " << depth;
        }
      }
      node = &node->child(c.digits[depth]);
    }
    ASSERT_TRUE(node->is_leaf()) << c.name;
    // Only the slot selected by the lowest three bits holds a value; the other seven read 0.
    for (size_t i = 0; i < RADIX_FANOUT; ++i) EXPECT_EQ(node->value(i), i == c.leaf_slot ? 7u : 0u) << c.name;
  }
}

// The hash inputs, spelt out byte by byte: a leaf's 8 values, then an
// internal node's 8 child hashes (zeros for empty children).
TEST_F(SummedRadixTreeTest, HashesCoverTheDocumentedBytes) {
  // Index 13 is 1*8 + 5, so the root is a level-1 node whose child 1 is a leaf holding the value
  // in slot 5.
  const SummedRadixTree tree = SummedRadixTree::insert(empty(), 13, 0x0102030405060708);
  unsigned char leaf_bytes[64] = {};
  // The leaf's 64 bytes are its 8 values, each as a little-endian u64. Slot 5 starts at byte 40,
  // whose first byte is the value's lowest byte, 0x08.
  for (int b = 0; b < 8; ++b) leaf_bytes[5 * 8 + b] = static_cast<unsigned char>(8 - b);
  const XXH128_hash_t leaf = XXH3_128bits(leaf_bytes, sizeof(leaf_bytes));
  const RadixNode& leaf_node = tree.root().child(1);
  EXPECT_EQ(leaf_node.hash().lo, leaf.low64);
  EXPECT_EQ(leaf_node.hash().hi, leaf.high64);

  // An internal node's 128 bytes are 8 child hashes of 16 bytes each, low half first. Empty
  // children contribute zeros, and child 1 starts at byte 16.
  unsigned char internal_bytes[128] = {};
  for (int b = 0; b < 8; ++b) {
    internal_bytes[16 + b] = static_cast<unsigned char>(leaf.low64 >> (8 * b));
    internal_bytes[24 + b] = static_cast<unsigned char>(leaf.high64 >> (8 * b));
  }
  const XXH128_hash_t internal = XXH3_128bits(internal_bytes, sizeof(internal_bytes));
  EXPECT_EQ(tree.root().hash().lo, internal.low64);
  EXPECT_EQ(tree.root().hash().hi, internal.high64);
}

TEST_F(SummedRadixTreeTest, NothingToAddReturnsTheSameRoot) {
  // Adding 0 to the empty tree must return the empty node itself, with no allocation.
  const SummedRadixTree zero = SummedRadixTree::insert(empty(), 3, 0);
  EXPECT_EQ(&zero.root(), empty_node());
  EXPECT_EQ(zero.sum(), 0u);

  const std::optional<SummedRadixTree> absent;
  // An absent accumulator is treated as the empty sketch, so weight 0 again yields the empty node.
  const SummedRadixTree added = add_scc_to_exact_sketch(absent, 3, 0);
  EXPECT_EQ(&added.root(), empty_node());
  EXPECT_EQ(estimate_subtree_size(added), 0u);

  const SummedRadixTree tree = build({{3, 9}, {70, 2}});
  // Each of these either restates a held value or puts 0 at an absent index; neither may build a
  // node.
  for (const auto& [index, value] : std::vector<std::pair<uint64_t, uint64_t>>{{3, 9}, {70, 2}, {4, 0}, {1000, 0}}) {
    const SummedRadixTree again = SummedRadixTree::insert(tree, index, value);
    EXPECT_EQ(&again.root(), &tree.root()) << index << " -> " << value;
  }
}

// Indices past the range of the root, or of a lower subtree in slot 0, hold
// nothing; inserting there grows the tree.
TEST_F(SummedRadixTreeTest, IndicesBeyondANodesRangeHoldNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    uint64_t index;
  };
  // A root of level L covers the indices below 8^(L+1): a leaf covers below 8, level 1 below 64,
  // level 2 below 512. Index 2^60 needs 61 bits and so a level-20 root, which covers below 2^63.
  // Slot 0 of a taller root can hold a lower subtree with the same narrower range.
  const Case cases[] = {
      {"past a root leaf", {{1, 2}}, 8},
      {"far past a root leaf", {{1, 2}}, U64_MAX},
      {"first index past a level-1 root", {{8, 2}}, 64},
      {"last index of the first band past a level-1 root", {{8, 2}}, 71},
      {"first index past a level-2 root", {{64, 2}}, 512},
      {"past a leaf in slot 0", {{1, 2}, {64, 3}}, 8},
      {"end of slot 0's range", {{1, 2}, {64, 3}}, 63},
      {"past a level-20 root", {{uint64_t{1} << 60, 2}}, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    const SummedRadixTree tree = build(c.entries);
    EXPECT_EQ(tree.get(c.index), 0u) << c.name;
    // Inserting 0 out of range must not grow the tree; growth happens only for a value that is
    // kept.
    const SummedRadixTree zero = SummedRadixTree::insert(tree, c.index, 0);
    EXPECT_EQ(&zero.root(), &tree.root()) << c.name;
    const SummedRadixTree grown = SummedRadixTree::insert(tree, c.index, 5);
    EXPECT_EQ(grown.get(c.index), 5u) << c.name;
    EXPECT_EQ(grown.sum(), tree.sum() + 5) << c.name;
    EXPECT_EQ(tree_problem(grown), "") << c.name;
  }
}

TEST_F(SummedRadixTreeTest, SmallerValueRebuildsAnEqualTree) {
  const SummedRadixTree tree = build({{3, 9}, {70, 2}, {U64_MAX, 4}});
  for (const auto& [index, value] : std::vector<std::pair<uint64_t, uint64_t>>{{3, 1}, {3, 0}, {U64_MAX, 3}}) {
    const SummedRadixTree smaller = SummedRadixTree::insert(tree, index, value);
    // A smaller value never replaces the stored one, yet a new root is built. The content and hash
    // must still equal the original's.
    EXPECT_NE(&smaller.root(), &tree.root()) << index;
    EXPECT_EQ(smaller.root().hash(), tree.root().hash()) << index;
    EXPECT_EQ(tree_entries(smaller), tree_entries(tree)) << index;
    EXPECT_EQ(tree_problem(smaller), "");
  }
}

TEST_F(SummedRadixTreeTest, EveryInsertionOrderGivesTheSameTree) {
  std::vector<std::pair<uint64_t, uint64_t>> entries = {{0, 5}, {10, 3}, {100, 7}};
  std::sort(entries.begin(), entries.end());
  std::optional<RadixHash> first_hash;
  int orders = 0;
  do {
    const SummedRadixTree tree = build(entries);
    EXPECT_EQ(tree.sum(), 15u);
    EXPECT_EQ(tree_entries(tree), (Entries{{0, 5}, {10, 3}, {100, 7}}));
    EXPECT_EQ(tree_problem(tree), "");
    if (!first_hash.has_value()) first_hash = tree.root().hash();
    EXPECT_EQ(tree.root().hash(), *first_hash);
    ++orders;
  } while (std::next_permutation(entries.begin(), entries.end()));
  // Three distinct entries give 3! = 6 insertion orders, and every order must give the same hash.
  EXPECT_EQ(orders, 6);
}

TEST_F(SummedRadixTreeTest, InsertSharesEverySubtreeItDoesNotRebuild) {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  for (uint64_t i = 0; i < 64; ++i) entries.emplace_back(i, i + 1);
  // Indices 0..63 fill all 8 slots of all 8 leaves under one level-1 root.
  const SummedRadixTree low = build(entries);  // a level-1 root over 8 full leaves
  ASSERT_EQ(low.root().level(), 1);

  // A new top level: the old root becomes child 0 as it is.
  const SummedRadixTree taller = SummedRadixTree::insert(low, 100, 1);
  ASSERT_EQ(taller.root().level(), 2);
  EXPECT_EQ(&taller.root().child(0), &low.root());

  // A changed leaf: only it and the root are new.
  const SummedRadixTree changed = SummedRadixTree::insert(low, 9, 1000);
  for (size_t d = 0; d < RADIX_FANOUT; ++d) {
    if (d == 1) {
      EXPECT_NE(&changed.root().child(d), &low.root().child(d));
    } else {
      EXPECT_EQ(&changed.root().child(d), &low.root().child(d)) << d;
    }
  }
  EXPECT_EQ(changed.sum(), low.sum() - 10 + 1000);
}

// Insert is the union of the root with the one-entry tree of the new entry
// (the root first), released afterwards: the same tree, sharing the same
// nodes of the root, with the same reference counts.
TEST_F(SummedRadixTreeTest, InsertIsTheUnionWithTheOneEntryTree) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    SummedRadixTree tree = empty();
    for (int i = 0; i < 300; ++i) {
      uint64_t index;
      switch (rng() % 4) {
        case 0: index = rng() % 64; break;
        case 1: index = rng() % 100000; break;
        case 2: index = rng() >> (rng() % 64); break;
        default: index = rng(); break;
      }
      // The stored value is read first so that the new value can be chosen strictly above or below
      // it.
      const uint64_t stored = tree.get(index);
      // Smaller or larger than the stored value, never equal (insert returns
      // the root then) nor 0 (no one-entry tree holds 0).
      const uint64_t value = stored > 1 && rng() % 3 == 0 ? 1 + rng() % (stored - 1) : stored + 1 + rng() % 1000;
      const SummedRadixTree inserted = SummedRadixTree::insert(tree, index, value);
      // The one-entry tree is kept in an optional so that it can be released before the
      // comparison. Otherwise its extra references would make the counts of `united` differ from
      // those of `inserted`.
      std::optional<SummedRadixTree> entry = SummedRadixTree::insert(empty(), index, value);
      const SummedRadixTree united = SummedRadixTree::union_with(tree, *entry);
      entry.reset();
      // An empty string means the two trees match in content, in which of the old tree's nodes
      // they share, and in reference counts.
      ASSERT_EQ(testing::sharing_difference(inserted, united), "") << "seed " << seed << " index " << index;
      tree = inserted;
    }
  }
}

TEST_F(SummedRadixTreeTest, UnionWithItselfReturnsTheSameRoot) {
  const SummedRadixTree tree = build({{1, 2}, {64, 3}, {U64_MAX, 4}});
  const SummedRadixTree united = SummedRadixTree::union_with(tree, tree);
  // A union with itself is a no-op and returns the same root, with no allocation.
  EXPECT_EQ(&united.root(), &tree.root());
}

TEST_F(SummedRadixTreeTest, UnionOfALeafAndATallerTreeSharesBoth) {
  const SummedRadixTree leaf = build({{1, 2}});
  const SummedRadixTree far = build({{64, 3}});
  for (bool leaf_first : {true, false}) {
    const SummedRadixTree united =
        leaf_first ? SummedRadixTree::union_with(leaf, far) : SummedRadixTree::union_with(far, leaf);
    // The leaf covers index 1 and the level-2 tree covers 64. The union places the leaf directly
    // in slot 0 of a level-2 root and reuses the far tree's child 1, in either operand order.
    ASSERT_TRUE(united.root().is_internal());
    EXPECT_EQ(united.root().level(), 2);
    EXPECT_EQ(&united.root().child(0), &leaf.root());
    EXPECT_EQ(&united.root().child(1), &far.root().child(1));
    EXPECT_EQ(united.sum(), 5u);
    EXPECT_EQ(tree_problem(united), "");
  }
}

TEST_F(SummedRadixTreeTest, UnionKeepsTheLargerValue) {
  const SummedRadixTree a = build({{3, 4}});
  const SummedRadixTree b = build({{3, 9}, {4, 1}});
  const SummedRadixTree ab = SummedRadixTree::union_with(a, b);
  const SummedRadixTree ba = SummedRadixTree::union_with(b, a);
  for (const SummedRadixTree* united : {&ab, &ba}) {
    EXPECT_EQ(tree_entries(*united), (Entries{{3, 9}, {4, 1}}));
    EXPECT_EQ(united->sum(), 10u);
  }
  // The union is commutative in content and hash, even though it returns distinct nodes.
  EXPECT_EQ(ab.root().hash(), ba.root().hash());
  // Two leaves always make a new leaf, even when it equals an operand.
  EXPECT_NE(&ba.root(), &b.root());
}

// Of two distinct subtrees with equal hashes the union shares the one with
// more references, the first operand on a tie: at the root, and below it in
// a union of two trees of one level.
TEST_F(SummedRadixTreeTest, EqualSubtreesShareTheMoreReferencedOne) {
  struct Case {
    const char* name;
    bool at_root;
    int extra_a;
    int extra_b;
    bool expect_a;
  };
  const Case cases[] = {
      {"root: tie takes a", true, 0, 0, true},
      {"root: more on b takes b", true, 0, 2, false},
      {"root: more on a takes a", true, 3, 1, true},
      {"child 0: tie takes a's", false, 0, 0, true},
      {"child 0: more on b's takes b's", false, 0, 1, false},
  };
  for (const Case& c : cases) {
    // Equal at the root, or equal only in child 0 ({5 -> 1}) and different
    // at index 600.
    const SummedRadixTree a = build({{5, 1}, {600, 2}});
    // The content is built in another order, so `b` has distinct nodes. With at_root, both trees
    // have equal hashes at the root; otherwise the trees differ at index 600 while their child-0
    // subtrees are still equal.
    const SummedRadixTree b = build({{600, c.at_root ? 2u : 3u}, {5, 1}});
    const RadixNode& a_side = c.at_root ? a.root() : a.root().child(0);
    const RadixNode& b_side = c.at_root ? b.root() : b.root().child(0);
    ASSERT_NE(&a_side, &b_side);
    ASSERT_EQ(a_side.hash(), b_side.hash());
    std::vector<SummedRadixTree> holders;
    for (int i = 0; i < c.extra_a; ++i) {
      // Each holder adopts one extra acquired reference, raising that node's count. The holders
      // are released when `holders` goes out of scope at the end of the iteration.
      holders.push_back(SummedRadixTree::adopt(RadixNode::acquire(const_cast<RadixNode*>(&a_side))));
    }
    for (int i = 0; i < c.extra_b; ++i) {
      holders.push_back(SummedRadixTree::adopt(RadixNode::acquire(const_cast<RadixNode*>(&b_side))));
    }
    const SummedRadixTree united = SummedRadixTree::union_with(a, b);
    const RadixNode& shared = c.at_root ? united.root() : united.root().child(0);
    EXPECT_EQ(&shared, c.expect_a ? &a_side : &b_side) << c.name;
  }
}

// A shorter tree merges into the taller one's child 0 with that child as the
// first operand, in either operand order of the union; so on a tie it is
// the taller tree's equal child 0 that is shared.
TEST_F(SummedRadixTreeTest, ShorterTreeMeetsChildZeroAsSecondOperand) {
  const SummedRadixTree leaf = build({{2, 4}});
  // The leaf and taller child 0 have equal hashes and equal reference counts, so the choice
  // between them is a tie.
  const SummedRadixTree taller = build({{2, 4}, {9, 1}});
  ASSERT_NE(&leaf.root(), &taller.root().child(0));
  ASSERT_EQ(leaf.root().hash(), taller.root().child(0).hash());
  ASSERT_EQ(leaf.root().reference_count(), taller.root().child(0).reference_count());
  for (bool leaf_first : {true, false}) {
    const SummedRadixTree united =
        leaf_first ? SummedRadixTree::union_with(leaf, taller) : SummedRadixTree::union_with(taller, leaf);
    EXPECT_EQ(&united.root().child(0), &taller.root().child(0)) << "leaf first: " << leaf_first;
    // Even when the shorter tree adds nothing, the union builds a new root for the taller operand.
    EXPECT_NE(&united.root(), &taller.root()) << "a taller operand always gives a new node";
    EXPECT_EQ(united.root().hash(), taller.root().hash());
  }
}

TEST_F(SummedRadixTreeTest, SumsWrap) {
  struct Case {
    uint64_t first_index;
    uint64_t second_index;
  };
  for (const Case& c : {Case{0, 1}, Case{0, uint64_t{1} << 63}, Case{7, 8}, Case{U64_MAX, 12345}}) {
    const SummedRadixTree tree = build({{c.first_index, U64_MAX}, {c.second_index, 2}});
    // U64_MAX + 2 wraps modulo 2^64 to 1, wherever the two entries sit in the tree.
    EXPECT_EQ(tree.sum(), 1u) << c.first_index << ", " << c.second_index;
    EXPECT_EQ(tree_problem(tree), "");
  }
}

TEST_F(SummedRadixTreeTest, ExactSketchOperations) {
  const SummedRadixTree tree = build({{0, 5}, {10, 3}});
  const std::optional<SummedRadixTree> other = tree;
  const uint64_t count = tree.root().reference_count();

  std::optional<SummedRadixTree> accumulator;
  merge_exact_sketch(accumulator, std::nullopt);
  EXPECT_FALSE(accumulator.has_value());
  // Merging into an absent accumulator shares the other tree's root, which adds exactly one
  // reference.
  merge_exact_sketch(accumulator, other);
  ASSERT_TRUE(accumulator.has_value());
  EXPECT_EQ(&accumulator->root(), &tree.root());
  EXPECT_EQ(tree.root().reference_count(), count + 1);

  merge_exact_sketch(accumulator, std::nullopt);
  EXPECT_EQ(&accumulator->root(), &tree.root());
  EXPECT_EQ(tree.root().reference_count(), count + 1);

  // After the max-merge, index 10 holds 8, and the accumulator's earlier reference to `tree` is
  // dropped.
  merge_exact_sketch(accumulator, std::optional<SummedRadixTree>(build({{10, 8}, {100, 1}})));
  EXPECT_EQ(tree_entries(*accumulator), (Entries{{0, 5}, {10, 8}, {100, 1}}));
  EXPECT_EQ(tree.root().reference_count(), count) << "the old accumulator root is released";

  const SummedRadixTree added = add_scc_to_exact_sketch(accumulator, 7, 2);
  // The estimate is the sum: 5 + 8 + 1 = 14 before the add, and 14 + 2 = 16 after adding index 7
  // with weight 2.
  EXPECT_EQ(estimate_subtree_size(added), 16u);
  EXPECT_EQ(estimate_subtree_size(*accumulator), 14u) << "the accumulator is left as it was";
  EXPECT_EQ(estimate_subtree_size(add_scc_to_exact_sketch(std::nullopt, 7, 2)), 2u);
}

// Random inserts and unions of random splits, in random orders, always give
// the content of a plain max-merge map, in canonical shape with one hash.
TEST_F(SummedRadixTreeTest, AnyInsertAndUnionOrderGivesTheSameTree) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (int i = 0; i < 400; ++i) {
      uint64_t index;
      switch (rng() % 4) {
        case 0: index = rng() % 64; break;                  // dense, shallow
        case 1: index = rng() % 5000; break;                 // a few levels
        case 2: index = rng(); break;                        // anywhere in u64
        default: index = entries.empty() ? 0 : entries[rng() % entries.size()].first; break;  // repeats
      }
      const uint64_t value = rng() % 5 == 0 ? 0 : rng() >> (rng() % 64);
      entries.emplace_back(index, value);
    }
    Entries expected;
    for (const auto& [index, value] : entries) {
      // Values of 0 are skipped because the tree holds no zero entries; only positive maxima are
      // expected.
      if (value != 0) expected[index] = std::max(expected[index], value);
    }
    uint64_t expected_sum = 0;
    for (const auto& [index, value] : expected) expected_sum += value;

    const SummedRadixTree reference = build(entries);
    ASSERT_EQ(tree_problem(reference), "") << "seed " << seed;
    ASSERT_EQ(tree_entries(reference), expected) << "seed " << seed;
    EXPECT_EQ(reference.sum(), expected_sum);
    for (const auto& [index, value] : expected) ASSERT_EQ(reference.get(index), value);

    for (int round = 0; round < 4; ++round) {
      std::shuffle(entries.begin(), entries.end(), rng);
      // Between 1 and 12 parts, each starting as the empty tree; every entry goes to one random
      // part.
      std::vector<SummedRadixTree> parts(1 + rng() % 12, empty());
      for (const auto& [index, value] : entries) {
        SummedRadixTree& part = parts[rng() % parts.size()];
        part = SummedRadixTree::insert(part, index, value);
      }
      // Unite random pairs until one tree is left; parts also get united
      // with overlapping copies of themselves.
      while (parts.size() > 1) {
        std::shuffle(parts.begin(), parts.end(), rng);
        SummedRadixTree united = SummedRadixTree::union_with(parts[0], parts[1]);
        // Uniting `united` again with one of its own inputs must change nothing, since a union
        // keeps maxima.
        if (rng() % 3 == 0) united = SummedRadixTree::union_with(parts[1], united);
        parts.erase(parts.begin(), parts.begin() + 2);
        parts.push_back(std::move(united));
      }
      ASSERT_EQ(tree_problem(parts[0]), "") << "seed " << seed << " round " << round;
      // Equal root hashes stand for equal canonical trees, because the hash covers every value and
      // every child hash.
      EXPECT_EQ(parts[0].root().hash(), reference.root().hash()) << "seed " << seed << " round " << round;
      EXPECT_EQ(parts[0].sum(), expected_sum);
    }
  }
}

TEST_F(SummedRadixTreeTest, EachThreadHasItsOwnEmptyNode) {
  const RadixNode* main_empty = empty_node();
  const RadixNode* thread_empty = nullptr;
  uint64_t thread_live_after = 0;
  std::thread worker([&] {
    const SummedRadixTree first = init_empty_node();
    thread_empty = &first.root();
    {
      const SummedRadixTree tree = SummedRadixTree::insert(first, 12345, 6);
      // Index 12345 lies outside slot 0's range, so child 0 must be this thread's empty node
      // rather than the main thread's.
      EXPECT_EQ(&tree.root().child(0), thread_empty);
      EXPECT_EQ(&init_empty_node().root(), thread_empty);
    }
    // Read after `tree` is destroyed, so the count covers only nodes that are still live on this
    // thread.
    thread_live_after = radix_node_counters().live;
  });
  worker.join();
  EXPECT_NE(thread_empty, main_empty);
  EXPECT_EQ(thread_live_after, 1u) << "only the thread's EMPTY_NODE outlives its trees";
}

// The in-place forms give the content, shape, sums and hash of the
// functional ones, and every other holder of a node the accumulator shared
// still sees its tree as it was: random accumulators built by inserts and by
// unions with trees that they share nodes with, and that share nodes with
// kept snapshots.
TEST_F(SummedRadixTreeTest, InPlaceFormsMatchTheFunctionalOnesAndLeaveOtherHoldersAlone) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    auto random_index = [&]() -> uint64_t {
      switch (rng() % 3) {
        case 0: return rng() % 64;
        case 1: return rng() % 100000;
        default: return rng();
      }
    };
    std::vector<SummedRadixTree> pool(1, empty());
    std::vector<std::pair<SummedRadixTree, Entries>> snapshots;
    SummedRadixTree in_place = empty();
    SummedRadixTree functional = empty();
    for (int step = 0; step < 600; ++step) {
      if (rng() % 2 == 0) {
        const uint64_t index = random_index();
        const uint64_t value = rng() % 4 == 0 ? 0 : rng() % 1000;
        // `insert_into` changes the accumulator in place. `functional` follows the same operations
        // and serves as the reference.
        SummedRadixTree::insert_into(in_place, index, value);
        functional = SummedRadixTree::insert(functional, index, value);
      } else {
        const SummedRadixTree& other = pool[rng() % pool.size()];
        SummedRadixTree::union_into(in_place, other);
        functional = SummedRadixTree::union_with(functional, other);
      }
      ASSERT_EQ(in_place.root().hash(), functional.root().hash()) << "seed " << seed << " step " << step;
      if (rng() % 5 == 0) {
        // Another holder of the accumulator's nodes, which later changes
        // must not reach.
        snapshots.emplace_back(in_place, tree_entries(in_place));
        pool.push_back(in_place);
      }
      if (rng() % 7 == 0) {
        // These trees share nodes with pool entries, so later unions meet operands that overlap
        // the accumulator.
        SummedRadixTree grown = SummedRadixTree::insert(pool[rng() % pool.size()], random_index(), rng() % 1000);
        pool.push_back(std::move(grown));
      }
    }
    ASSERT_EQ(tree_problem(in_place), "") << "seed " << seed;
    EXPECT_EQ(tree_entries(in_place), tree_entries(functional)) << "seed " << seed;
    EXPECT_EQ(in_place.sum(), functional.sum());
    for (const auto& [tree, entries] : snapshots) {
      EXPECT_EQ(tree_problem(tree), "") << "seed " << seed;
      EXPECT_EQ(tree_entries(tree), entries) << "seed " << seed;
    }
  }
}

TEST_F(SummedRadixTreeTest, InPlaceFormsOfTheExactSketch) {
  std::optional<SummedRadixTree> accumulator;
  add_scc_into_exact_sketch(accumulator, 3, 0);
  ASSERT_TRUE(accumulator.has_value());
  // An in-place add to an absent accumulator makes it present, holding the empty tree when the
  // weight is 0.
  EXPECT_EQ(&accumulator->root(), empty_node()) << "weight 0 adds nothing to the empty sketch";
  add_scc_into_exact_sketch(accumulator, 7, 2);
  const SummedRadixTree kept = *accumulator;
  add_scc_into_exact_sketch(accumulator, 100, 5);
  // 2 + 5 = 7; `kept` still holds only index 7 with 2.
  EXPECT_EQ(estimate_subtree_size(*accumulator), 7u);
  EXPECT_EQ(estimate_subtree_size(kept), 2u) << "a holder of the old sketch keeps it";
  merge_exact_sketch(accumulator, std::optional<SummedRadixTree>(build({{7, 9}, {8, 1}})));
  // The merge keeps the maximum per index: 7 becomes max(2, 9) = 9, 8 is added with 1, and 100
  // keeps 5.
  EXPECT_EQ(tree_entries(*accumulator), (Entries{{7, 9}, {8, 1}, {100, 5}}));
  EXPECT_EQ(tree_entries(kept), (Entries{{7, 2}}));
}

}  // namespace
}  // namespace varnox
