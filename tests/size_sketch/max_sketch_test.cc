#include "size_sketch/max_sketch.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace varnox {
namespace {

constexpr uint16_t BF16_POS_ZERO = 0x0000;
constexpr uint16_t BF16_NEG_ZERO = 0x8000;
constexpr uint16_t BF16_ONE = 0x3F80;
constexpr uint16_t BF16_TWO = 0x4000;
constexpr uint16_t BF16_NEG_INF = 0xFF80;
constexpr uint16_t BF16_NAN = 0x7FC0;
constexpr uint16_t BF16_MAX_FINITE = 0x7F7F;

// The registers of a sketch built from the bfloat16 values 0, 1, ..., N - 1.
template <size_t N>
MaxSketch<N> counting_sketch(uint64_t shuffle_seed) {
  MaxSketch<N> sketch;
  for (size_t i = 0; i < N; ++i) sketch.registers[i] = double_to_bfloat16(static_cast<double>(i));
  std::mt19937_64 rng(shuffle_seed);
  std::shuffle(sketch.registers.begin(), sketch.registers.end(), rng);
  return sketch;
}

TEST(MaxSketchTest, NegLn4IsTheNearestDoubleToMinusLn4) {
  EXPECT_EQ(std::bit_cast<uint64_t>(NEG_LN_4), 0xBFF62E42FEFA39EFull);
  EXPECT_EQ(NEG_LN_4, -1.3862943611198906);
}

// A register is defined as bfloat16(weight * NEG_LN_4 / log(h * 2^-64)), with
// h the XXH3-64 of (i, key) as little-endian u64s. Written out here from
// those words, apart from the library, so that a reordered or fused
// computation shows up.
TEST(MaxSketchTest, RegistersFollowTheirDefinition) {
  struct Case {
    uint64_t key;
    uint64_t weight;
  };
  std::vector<Case> cases = {{0, 1}, {1, 56}, {12345, 1000000}, {~uint64_t{0}, ~uint64_t{0}}, {7, (uint64_t{1} << 53) + 1}};
  // A million registers: a double rounding (through float, say) differs
  // from the definition only about once in 2^16 registers.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 40000; ++i) cases.push_back({rng(), rng() >> (rng() % 64)});
  for (const Case& c : cases) {
    MaxSketch<31> sketch;
    add_scc_to_sketch(sketch, c.key, c.weight);
    for (uint64_t i = 0; i < 31; ++i) {
      unsigned char bytes[16];
      for (int b = 0; b < 8; ++b) {
        bytes[b] = static_cast<unsigned char>(i >> (8 * b));
        bytes[8 + b] = static_cast<unsigned char>(c.key >> (8 * b));
      }
      const uint64_t h = XXH3_64bits(bytes, sizeof(bytes));
      const double product = static_cast<double>(c.weight) * std::bit_cast<double>(0xBFF62E42FEFA39EFull);
      const double u = std::ldexp(static_cast<double>(h), -64);
      const uint16_t candidate = double_to_bfloat16(product / std::log(u));
      const uint16_t expected = bfloat16_greater(candidate, 0) ? candidate : 0;
      ASSERT_EQ(sketch.registers[i], expected) << "key " << c.key << " weight " << c.weight << " register " << i;
    }
  }
}

// Hashes of 0 and of 2^64 - 1024 or more cannot be reached by search, so the
// per-register step is tested directly: their candidates never change a
// register, whatever the weight.
TEST(MaxSketchTest, ExtremeHashesNeverChangeARegister) {
  struct Case {
    const char* name;
    uint64_t hash;
    uint64_t weight;
    uint16_t expected_candidate;  // or any NaN when BF16_NAN
  };
  const uint64_t top = 0xFFFFFFFFFFFFFC00ull;
  const Case cases[] = {
      {"hash 0", 0, 5, BF16_POS_ZERO},
      {"hash 0, largest weight", 0, ~uint64_t{0}, BF16_POS_ZERO},
      {"hash 0, weight 0", 0, 0, BF16_POS_ZERO},
      {"hash 2^64-1024", top, 5, BF16_NEG_INF},
      {"hash 2^64-1", ~uint64_t{0}, 5, BF16_NEG_INF},
      {"hash 2^64-1024, largest weight", top, ~uint64_t{0}, BF16_NEG_INF},
      {"hash 2^64-1024, weight 0", top, 0, BF16_NAN},
  };
  const uint16_t registers[] = {BF16_POS_ZERO, BF16_ONE, BF16_MAX_FINITE, 0x0001};
  for (const Case& c : cases) {
    const double product = static_cast<double>(c.weight) * NEG_LN_4;
    const uint16_t candidate = max_sketch_internal::register_candidate(c.hash, product);
    if (c.expected_candidate == BF16_NAN) {
      EXPECT_TRUE(bfloat16_is_nan(candidate)) << c.name;
    } else {
      EXPECT_EQ(candidate, c.expected_candidate) << c.name;
    }
    for (uint16_t reg : registers) {
      uint16_t updated = reg;
      max_sketch_internal::keep_larger(updated, candidate);
      EXPECT_EQ(updated, reg) << c.name;
    }
  }
  // Just below the top range the hash still rounds to a double below 2^64,
  // so the register grows.
  const uint16_t below = max_sketch_internal::register_candidate(top - 1, 5 * NEG_LN_4);
  EXPECT_TRUE(bfloat16_greater(below, BF16_POS_ZERO)) << std::hex << below;
  EXPECT_LT(below, 0x7F80) << std::hex << below;
}

template <typename T>
class MaxSketchSizeTest : public ::testing::Test {};
using SketchSizes =
    ::testing::Types<std::integral_constant<size_t, 7>, std::integral_constant<size_t, 31>,
                     std::integral_constant<size_t, 127>>;
TYPED_TEST_SUITE(MaxSketchSizeTest, SketchSizes);

TYPED_TEST(MaxSketchSizeTest, WeightZeroAndRepeatsChangeNothing) {
  constexpr size_t N = TypeParam::value;
  MaxSketch<N> sketch;
  for (uint64_t key = 0; key < 50; ++key) add_scc_to_sketch(sketch, key, 0);
  EXPECT_EQ(sketch, MaxSketch<N>{});
  EXPECT_EQ(estimate_subtree_size(sketch), 0u);

  for (uint64_t key = 0; key < 20; ++key) add_scc_to_sketch(sketch, key, 100 + key);
  const MaxSketch<N> built = sketch;
  for (uint64_t key = 0; key < 20; ++key) add_scc_to_sketch(sketch, key, 100 + key);
  EXPECT_EQ(sketch, built) << "adding the same SCCs again";
  for (uint64_t key = 20; key < 40; ++key) add_scc_to_sketch(sketch, key, 0);
  EXPECT_EQ(sketch, built) << "adding weight-0 SCCs";

  std::optional<MaxSketch<N>> accumulator = sketch;
  merge_sketch(accumulator, std::optional<MaxSketch<N>>(built));
  EXPECT_EQ(accumulator, built) << "merging a sketch into its copy";
}

TYPED_TEST(MaxSketchSizeTest, RegistersAreNonNegativeAndFinite) {
  constexpr size_t N = TypeParam::value;
  MaxSketch<N> sketch;
  const uint64_t weights[] = {1, 2, 1000, uint64_t{1} << 40, ~uint64_t{0}};
  for (uint64_t key = 0; key < 200; ++key) add_scc_to_sketch(sketch, key, weights[key % std::size(weights)]);
  for (uint16_t reg : sketch.registers) {
    EXPECT_EQ(reg & 0x8000, 0) << std::hex << reg;
    EXPECT_LT(reg, 0x7F80) << std::hex << reg;
  }
}

// Adding SCCs to partial sketches and merging those in any order gives the
// one-shot sketch: registers only take maxima.
TYPED_TEST(MaxSketchSizeTest, AddsAndMergesInAnyOrderGiveTheOneShotSketch) {
  constexpr size_t N = TypeParam::value;
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<uint64_t, uint64_t>> sccs;
    for (int i = 0; i < 300; ++i) {
      const uint64_t weight = (i % 7 == 0) ? 0 : (rng() >> (rng() % 64));
      sccs.emplace_back(rng() % 1000, weight);  // keys repeat on purpose
    }
    MaxSketch<N> one_shot;
    for (const auto& [key, weight] : sccs) add_scc_to_sketch(one_shot, key, weight);

    std::shuffle(sccs.begin(), sccs.end(), rng);
    std::vector<std::optional<MaxSketch<N>>> parts(1 + rng() % 9);
    for (const auto& [key, weight] : sccs) {
      std::optional<MaxSketch<N>>& part = parts[rng() % parts.size()];
      if (!part.has_value()) part.emplace();
      add_scc_to_sketch(*part, key, weight);
    }
    std::optional<MaxSketch<N>> merged;
    std::shuffle(parts.begin(), parts.end(), rng);
    for (const auto& part : parts) merge_sketch(merged, part);
    // Merge the parts once more in another order: nothing may change.
    std::shuffle(parts.begin(), parts.end(), rng);
    for (const auto& part : parts) merge_sketch(merged, part);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, one_shot) << "seed " << seed;
    EXPECT_EQ(estimate_subtree_size(*merged), estimate_subtree_size(one_shot));
  }
}

TYPED_TEST(MaxSketchSizeTest, EstimateSelectsItsRankAndKeepsRegisterOrder) {
  constexpr size_t N = TypeParam::value;
  for (uint64_t seed : {1u, 2u, 3u}) {
    const MaxSketch<N> sketch = counting_sketch<N>(seed);
    const MaxSketch<N> before = sketch;
    EXPECT_EQ(estimate_subtree_size(sketch), MaxSketch<N>::ESTIMATE_RANK);
    EXPECT_EQ(sketch, before);
  }
}

// The estimate is unbiased in this sense: the rank-(N+1)/4 register of a
// sketch of total weight W is near W (it is the 3/4 quantile of
// W * ln 4 / Exp(1)). A wrong constant, sign or rank misses by far more.
TYPED_TEST(MaxSketchSizeTest, EstimateIsNearTheTotalWeight) {
  constexpr size_t N = TypeParam::value;
  const double tolerance = N == 7 ? 0.2 : (N == 31 ? 0.1 : 0.05);
  std::mt19937_64 rng(7);
  double log_ratio_sum = 0;
  constexpr int TRIALS = 200;
  for (int trial = 0; trial < TRIALS; ++trial) {
    MaxSketch<N> sketch;
    uint64_t total = 0;
    for (int i = 0; i < 50; ++i) {
      const uint64_t weight = 1 + rng() % 1000;
      total += weight;
      add_scc_to_sketch(sketch, rng(), weight);
    }
    log_ratio_sum += std::log(static_cast<double>(estimate_subtree_size(sketch)) / static_cast<double>(total));
  }
  EXPECT_LT(std::abs(log_ratio_sum / TRIALS), tolerance);
}

TEST(MaxSketchTest, EstimateExamples) {
  // 6, 0, 4, 1, 5, 3, 2: the second smallest is 1, in any order.
  std::array<uint16_t, 7> registers = {0x40C0, 0x0000, 0x4080, 0x3F80, 0x40A0, 0x4040, 0x4000};
  std::sort(registers.begin(), registers.end());
  do {
    MaxSketch<7> sketch{registers};
    ASSERT_EQ(estimate_subtree_size(sketch), 1u);
    ASSERT_EQ(sketch.registers, registers);
  } while (std::next_permutation(registers.begin(), registers.end()));

  struct Case {
    const char* name;
    uint16_t selected;
    uint64_t expected;
  };
  const Case cases[] = {
      {"2.75 truncates", 0x4030, 2},
      {"1.0", BF16_ONE, 1},
      {"below 1", 0x3F00, 0},
      {"smallest subnormal", 0x0001, 0},
      {"2^64 saturates", 0x5F80, std::numeric_limits<uint64_t>::max()},
      {"largest finite saturates", BF16_MAX_FINITE, std::numeric_limits<uint64_t>::max()},
      {"2^63 is exact", 0x5F00, uint64_t{1} << 63},
      {"+inf saturates", 0x7F80, std::numeric_limits<uint64_t>::max()},
      {"negative gives 0", 0xC030, 0},
      {"NaN gives 0", BF16_NAN, 0},
  };
  for (const Case& c : cases) {
    // One register below the selected one, five at or above it: rank 1.
    MaxSketch<7> sketch{{0x0000, c.selected, c.selected, c.selected, c.selected, c.selected, c.selected}};
    if (c.selected == BF16_NAN || c.selected == 0xC030) {
      // Out of the register invariant: still the rank-1 key of totalOrder.
      sketch = MaxSketch<7>{{0xFFC0, c.selected, 0x7FC1, 0x7FC1, 0x7FC1, 0x7FC1, 0x7FC1}};
    }
    EXPECT_EQ(estimate_subtree_size(sketch), c.expected) << c.name;
  }
}

TEST(MaxSketchTest, MergeExamples) {
  using Sketch = MaxSketch<7>;
  std::optional<Sketch> absent;
  merge_sketch(absent, std::optional<Sketch>());
  EXPECT_FALSE(absent.has_value()) << "absent into absent stays absent";

  const Sketch other{{BF16_ONE, 0x0001, BF16_TWO, BF16_NEG_ZERO, 0x4030, 0x5F80, BF16_MAX_FINITE}};
  merge_sketch(absent, std::optional<Sketch>(other));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->registers, other.registers) << "absent accumulator takes an exact copy";

  std::optional<Sketch> kept = other;
  merge_sketch(kept, std::optional<Sketch>());
  EXPECT_EQ(kept->registers, other.registers) << "absent other changes nothing";

  struct Case {
    const char* name;
    uint16_t accumulator;
    uint16_t other;
    uint16_t expected;
  };
  const Case cases[] = {
      {"greater other wins", BF16_ONE, BF16_TWO, BF16_TWO},
      {"smaller other loses", BF16_TWO, BF16_ONE, BF16_TWO},
      {"+0 against -0 keeps the accumulator's +0", BF16_POS_ZERO, BF16_NEG_ZERO, BF16_POS_ZERO},
      {"-0 against +0 keeps the accumulator's -0", BF16_NEG_ZERO, BF16_POS_ZERO, BF16_NEG_ZERO},
      {"NaN accumulator yields", BF16_NAN, BF16_ONE, BF16_ONE},
      {"NaN other is ignored", BF16_ONE, BF16_NAN, BF16_ONE},
      {"subnormal over zero", BF16_POS_ZERO, 0x0001, 0x0001},
  };
  Sketch accumulator_registers;
  Sketch other_registers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    accumulator_registers.registers[i] = cases[i].accumulator;
    other_registers.registers[i] = cases[i].other;
  }
  std::optional<Sketch> accumulator = accumulator_registers;
  merge_sketch(accumulator, std::optional<Sketch>(other_registers));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(accumulator->registers[i], cases[i].expected) << cases[i].name;
  }
}

}  // namespace
}  // namespace varnox
