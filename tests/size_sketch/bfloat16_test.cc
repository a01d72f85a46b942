/*
 * Tests conversion between double and bfloat16, a 16-bit float with 1 sign bit, 8 exponent bits
 * and 7 mantissa bits whose patterns are the upper half of a float32. Table cases cover rounding
 * to nearest with ties to even, overflow to infinity, signed zeros, subnormals and NaN, in both
 * directions. Exhaustive loops over all 65536 patterns check the round trip and the total-order
 * sort key.
 */
#include "size_sketch/bfloat16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace varnox {
namespace {

// One table row: a label shown on failure, the input double as raw bits, and the expected bfloat16
// pattern.
struct ToBfloat16Case {
  const char* name;
  uint64_t input_bits;
  uint16_t expected;
};

// Converts through raw bits, so exact patterns such as NaN payloads and -0.0 can be written and
// compared.
double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t bits_of(double value) { return std::bit_cast<uint64_t>(value); }

TEST(Bfloat16Test, DoubleToBfloat16FollowsTheFiveCases) {
  // Example: 1.0 is float32 0x3F800000, whose upper 16 bits are 0x3F80; 2.75 is 1.375 × 2^1,
  // giving 0x4030.
  const ToBfloat16Case cases[] = {
      {"1.0", bits_of(1.0), 0x3F80},
      {"2.75", bits_of(2.75), 0x4030},
      {"-2.75", bits_of(-2.75), 0xC030},
      {"2^64", bits_of(0x1p64), 0x5F80},
      {"3.4e38 rounds to +inf", bits_of(3.4e38), 0x7F80},
      {"1e300 overflows", bits_of(1e300), 0x7F80},
      {"-1e300 overflows", bits_of(-1e300), 0xFF80},
      {"+0.0", bits_of(0.0), 0x0000},
      {"-0.0", bits_of(-0.0), 0x8000},
      {"1e-40 subnormal", bits_of(1e-40), 0x0001},
      {"2^-134 halfway to the smallest subnormal, ties to even", bits_of(0x1p-134), 0x0000},
      {"just above 2^-134", bits_of(0x1p-134) + (uint64_t{1} << 32), 0x0001},
      {"2^-140 underflows", bits_of(0x1p-140), 0x0000},
      {"-1e-320 underflows to -0", bits_of(-1e-320), 0x8000},
      {"smallest normal 2^-126", bits_of(0x1p-126), 0x0080},
      {"largest subnormal rounds up into the exponent", 0x380FE00000000000, 0x0080},
      {"halfway, even below", 0x3FF0100000000000, 0x3F80},
      {"halfway, odd below rounds up", 0x3FF0300000000000, 0x3F82},
      {"excess only in the lower 32 bits counts as halfway", 0x3FF0100000000001, 0x3F80},
      {"excess in the upper 32 bits rounds up", 0x3FF0100100000000, 0x3F81},
      {"largest finite rounds up to +inf", 0x47EFF00000000000, 0x7F80},
      {"largest finite bfloat16", 0x47EFE00000000000, 0x7F7F},
      {"+inf", bits_of(std::numeric_limits<double>::infinity()), 0x7F80},
      {"-inf", bits_of(-std::numeric_limits<double>::infinity()), 0xFF80},
      {"quiet NaN", 0x7FF8000000000000, 0x7FC0},
      {"NaN with only a low mantissa bit stays NaN", 0x7FF0000000000001, 0x7FC0},
      {"negative NaN keeps sign and upper mantissa", 0xFFF4000000000000, 0xFFE0},
  };
  for (const ToBfloat16Case& c : cases) {
    EXPECT_EQ(double_to_bfloat16(from_bits(c.input_bits)), c.expected) << c.name;
  }
}

struct ToDoubleCase {
  const char* name;
  uint16_t input;
  uint64_t expected_bits;
};

TEST(Bfloat16Test, Bfloat16ToDoubleIsExact) {
  // Every bfloat16 value is exactly representable as a double, so only NaN inputs change: the
  // quiet bit is set.
  const ToDoubleCase cases[] = {
      {"1.0", 0x3F80, bits_of(1.0)},
      {"2.75", 0x4030, bits_of(2.75)},
      {"-0.0", 0x8000, bits_of(-0.0)},
      {"smallest subnormal", 0x0001, bits_of(0x1p-133)},
      {"subnormal mantissa 0x7F", 0x007F, bits_of(127 * 0x1p-133)},
      {"2^64", 0x5F80, bits_of(0x1p64)},
      {"+inf", 0x7F80, bits_of(std::numeric_limits<double>::infinity())},
      {"signalling NaN gets its quiet bit", 0x7F81, 0x7FF8200000000000},
      {"negative quiet NaN", 0xFFC0, 0xFFF8000000000000},
  };
  for (const ToDoubleCase& c : cases) {
    EXPECT_EQ(bits_of(bfloat16_to_double(c.input)), c.expected_bits) << c.name;
  }
}

TEST(Bfloat16Test, EveryNonNanPatternRoundTrips) {
  for (uint32_t p = 0; p <= 0xFFFF; ++p) {
    const uint16_t bits = static_cast<uint16_t>(p);
    // NaNs are skipped because a signalling NaN comes back with its quiet bit set, so it cannot
    // round-trip.
    if (bfloat16_is_nan(bits)) continue;
    ASSERT_EQ(double_to_bfloat16(bfloat16_to_double(bits)), bits) << std::hex << p;
  }
}

TEST(Bfloat16Test, TotalOrderKeysSortLikeTotalOrder) {
  // Ascending totalOrder: negative NaN, -inf, negatives, -0, +0, positives,
  // +inf, positive NaN.
  const uint16_t ascending[] = {0xFFC0, 0xFF80, 0xC030, 0xBF80, 0x8001, 0x8000,
                                0x0000, 0x0001, 0x3F80, 0x4030, 0x7F80, 0x7FC0};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(bfloat16_total_order_key(ascending[i]), bfloat16_total_order_key(ascending[i + 1])) << i;
  }
  // Checked for every pattern, NaNs included: decoding a key always gives back the original bits.
  for (uint32_t p = 0; p <= 0xFFFF; ++p) {
    const uint16_t bits = static_cast<uint16_t>(p);
    ASSERT_EQ(bfloat16_from_total_order_key(bfloat16_total_order_key(bits)), bits);
  }
}

}  // namespace
}  // namespace varnox
