#include "tarjan/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "heap_dump_explorer/base/internal_failure.h"

namespace varnox {
namespace {

constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();

// Keys that stress the table: the extremes (the largest is the empty-slot
// marker), dense runs and multiples of a large power of two, then random
// ones; enough of them to grow the table many times.
std::vector<uint64_t> awkward_keys() {
  std::vector<uint64_t> keys = {0, 1, MAX_U64, MAX_U64 - 1, uint64_t{1} << 63};
  for (uint64_t i = 2; i < 2000; ++i) keys.push_back(i);
  for (uint64_t i = 1; i < 2000; ++i) keys.push_back(i << 32);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) keys.push_back(rng() | 1);  // odd, so distinct from the runs above
  return keys;
}

TEST(IdMapTest, FindsEveryInsertedKeyAcrossGrowth) {
  const std::vector<uint64_t> keys = awkward_keys();
  IdMap<uint64_t> map;
  EXPECT_EQ(map.find(0), nullptr);
  EXPECT_EQ(map.find(MAX_U64), nullptr);
  for (size_t i = 0; i < keys.size(); ++i) {
    map.insert_new(keys[i], i);
    ASSERT_NE(map.find(keys[i]), nullptr) << keys[i];
  }
  EXPECT_EQ(map.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t* value = map.find(keys[i]);
    ASSERT_NE(value, nullptr) << keys[i];
    EXPECT_EQ(*value, i) << keys[i];
  }
  for (uint64_t absent : {uint64_t{2000}, uint64_t{2000} << 32, MAX_U64 - 2}) {
    EXPECT_EQ(map.find(absent), nullptr) << absent;
  }
}

TEST(IdMapTest, AValueChangedInPlaceStaysChanged) {
  IdMap<uint64_t> map;
  for (uint64_t key : {uint64_t{5}, MAX_U64}) {
    map.insert_new(key, 1);
    *map.find(key) = 9;
    EXPECT_EQ(*map.find(key), 9u);
  }
}

TEST(IdMapTest, InsertingAKeyTwiceIsAnInternalFailure) {
  for (uint64_t key : {uint64_t{0}, uint64_t{42}, MAX_U64}) {
    IdMap<int> map;
    map.insert_new(key, 1);
    EXPECT_THROW(map.insert_new(key, 2), InternalFailure) << key;
  }
}

TEST(IdSetTest, InsertTellsWhetherTheIdWasNew) {
  IdSet set;
  for (uint64_t id : {uint64_t{0}, uint64_t{3}, MAX_U64}) {
    EXPECT_FALSE(set.contains(id));
    EXPECT_TRUE(set.insert(id));
    EXPECT_FALSE(set.insert(id));
    EXPECT_TRUE(set.contains(id));
  }
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace varnox
