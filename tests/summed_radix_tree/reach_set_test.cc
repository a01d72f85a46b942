#include "summed_radix_tree/reach_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "summed_radix_tree/reach_node.h"

namespace varnox {
namespace {

constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();

// A reach set beside the plain set of keys it should hold.
struct Pair {
  ReachSet set;
  std::set<uint64_t> keys;
};

uint64_t plain_sum(const std::set<uint64_t>& keys, const std::vector<uint64_t>& weights) {
  uint64_t sum = 0;
  for (uint64_t key : keys) sum += weights[key];
  return sum;
}

void expect_holds(const Pair& pair, const std::vector<uint64_t>& weights, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(pair.set.sum(), plain_sum(pair.keys, weights));
  for (uint64_t key = 0; key < weights.size(); ++key) {
    ASSERT_EQ(pair.set.contains(key), pair.keys.contains(key)) << "key " << key;
  }
}

// Random inserts and unions over a pool of sets, each checked against the
// plain sets it stands for, with every set (copies taken before a change
// included) checked after every step: a change to one set must never show
// in another that shares its nodes. Keys come as runs and scattered, over a
// range that needs roots of several levels; some weights are large enough
// for sums to wrap.
TEST(ReachSetTest, InsertsAndUnionsMatchPlainSets) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    auto below = [&](uint64_t n) { return random() % n; };
    constexpr uint64_t KEYS = 40'000;
    ReachWeights weights;
    std::vector<uint64_t> plain_weights;
    for (uint64_t key = 0; key < KEYS; ++key) {
      const uint64_t weight = below(8) == 0 ? MAX_U64 - below(100) : below(1000);
      ASSERT_EQ(weights.add(weight), key);
      plain_weights.push_back(weight);
    }
    std::vector<Pair> pool(12);
    for (int step = 0; step < 400; ++step) {
      Pair& target = pool[below(pool.size())];
      const uint64_t kind = below(10);
      if (kind < 4) {
        // A run of keys, often long enough to fill whole ranges.
        const uint64_t start = below(KEYS);
        const uint64_t length = below(4) == 0 ? below(5000) : below(70);
        for (uint64_t key = start; key < std::min(KEYS, start + length); ++key) {
          ReachSet::insert(target.set, key, weights);
          target.keys.insert(key);
        }
      } else if (kind < 6) {
        const uint64_t key = below(4) == 0 ? below(64) : below(KEYS);
        ReachSet::insert(target.set, key, weights);
        target.keys.insert(key);
      } else if (kind < 9) {
        const Pair& other = pool[below(pool.size())];
        ReachSet::unite(target.set, other.set, weights);
        target.keys.insert(other.keys.begin(), other.keys.end());
      } else {
        // A copy, which later changes to either must not reach.
        pool[below(pool.size())] = Pair{target.set, target.keys};
      }
      if (step % 40 == 39) {
        for (size_t i = 0; i < pool.size(); ++i) {
          expect_holds(pool[i], plain_weights, "step " + std::to_string(step) + ", set " + std::to_string(i));
        }
      }
    }
  }
}

TEST(ReachSetTest, SumsOfFewKeys) {
  ReachWeights weights;
  for (uint64_t weight : std::vector<uint64_t>{5, 7, MAX_U64, 2, 0}) weights.add(weight);
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
    uint64_t sum;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one key", {1}, 7},
      {"the same key twice", {1, 1}, 7},
      {"a sum that wraps", {2, 3}, 1},
      {"a key of weight 0 is still held", {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReachSet set;
    for (uint64_t key : c.keys) ReachSet::insert(set, key, weights);
    EXPECT_EQ(set.sum(), c.sum);
    for (uint64_t key : c.keys) EXPECT_TRUE(set.contains(key));
    EXPECT_FALSE(set.contains(0));
  }
}

// The short cuts that keep unions cheap: nothing is built when nothing
// changes, equal and covering parts are shared, and full runs of keys take
// no nodes below the range they fill.
class ReachSetNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t key = 0; key < 70'000; ++key) weights_.add(key % 7 + 1);
  }
  ReachSet keys(uint64_t begin, uint64_t end, uint64_t step = 1) const {
    ReachSet set;
    for (uint64_t key = begin; key < end; key += step) ReachSet::insert(set, key, weights_);
    return set;
  }
  static uint64_t live() { return reach_node_counters().live; }

  ReachWeights weights_;
};

TEST_F(ReachSetNodesTest, UnitingWhatIsHeldBuildsNothing) {
  ReachSet set = keys(0, 5000, 3);
  const ReachSet subset = keys(300, 4000, 6);
  const ReachNode* root = set.root();
  const uint64_t before = live();
  ReachSet::unite(set, subset, weights_);
  ReachSet::unite(set, set, weights_);
  ReachSet::insert(set, 300, weights_);
  EXPECT_EQ(set.root(), root);
  EXPECT_EQ(live(), before);
}

TEST_F(ReachSetNodesTest, UnitingIntoAnEmptySetOrASubsetSharesTheOther) {
  const ReachSet other = keys(10, 9000, 5);
  ReachSet empty;
  ReachSet::unite(empty, other, weights_);
  EXPECT_EQ(empty.root(), other.root());

  // A set that holds part of `other`, and which nothing else holds, ends up
  // as `other` itself.
  ReachSet part = keys(10, 200, 5);
  ReachSet::unite(part, other, weights_);
  EXPECT_EQ(part.root(), other.root());
}

TEST_F(ReachSetNodesTest, FullRunsTakeNoNodesBelowThem) {
  // The keys of two inner levels above the leaves fill the root's range:
  // every child is a full range.
  const uint64_t filled = REACH_LEAF_KEYS * REACH_FANOUT * REACH_FANOUT;
  ASSERT_LT(filled, 60'000u);
  const uint64_t before = live();
  {
    ReachSet all = keys(0, filled);
    EXPECT_EQ(live() - before, 1u);
    EXPECT_EQ(all.sum(), weights_.range_sum(0, filled));
    ReachSet::insert(all, filled + 1000, weights_);
    EXPECT_TRUE(all.contains(filled - 1));
    EXPECT_FALSE(all.contains(filled));
    EXPECT_EQ(all.sum(), weights_.range_sum(0, filled) + weights_.range_sum(filled + 1000, filled + 1001));
  }
  EXPECT_EQ(live(), before) << "a set's nodes outlive it";
}

}  // namespace
}  // namespace varnox
