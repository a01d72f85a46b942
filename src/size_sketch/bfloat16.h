// bfloat16: the upper 16 bits of an IEEE 754 single-precision number (sign in
// bit 15, 8-bit exponent with bias 127 in bits 7..14, 7-bit mantissa in bits
// 0..6), the register format of the max-sketch.

#ifndef VARNOX_SIZE_SKETCH_BFLOAT16_H_
#define VARNOX_SIZE_SKETCH_BFLOAT16_H_

#include <bit>
#include <cstdint>

namespace varnox {

// Converts a double by its upper 32 bits alone (the lower 32 bits only take
// part in the NaN test), rounding to nearest with ties to even on those bits.
// Deliberately not correctly rounded: a double whose excess over a halfway
// point lies only in its lower 32 bits counts as exactly halfway. Register
// values depend on this to the last bit.
inline uint16_t double_to_bfloat16(double value) {
  const uint64_t pattern = std::bit_cast<uint64_t>(value);
  const uint32_t x = static_cast<uint32_t>(pattern >> 32);
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t exponent = (x >> 20) & 0x7FF;
  const uint32_t mantissa = x & 0xFFFFF;  // upper 20 of the 52 mantissa bits

  uint32_t result;
  if (exponent == 0x7FF) {
    const bool nan = (pattern & 0x000FFFFFFFFFFFFFull) != 0;
    result = sign | 0x7F80 | (mantissa >> 13) | (nan ? 0x0040 : 0);
  } else if (exponent >= 0x47F) {
    result = sign | 0x7F80;
  } else if (exponent >= 0x381) {
    result = sign | ((exponent - 896) << 7) | (mantissa >> 13);
    // Bit 12 is the first dropped bit; 0x2FFF holds the kept lowest bit
    // (bit 13) and the other dropped bits (0..11). A carry may reach the
    // exponent, up to +infinity.
    if ((x & 0x1000) != 0 && (x & 0x2FFF) != 0) result += 1;
  } else if (exponent >= 882) {
    const uint32_t full = mantissa | 0x100000;
    const uint32_t half = 1u << (909 - exponent);
    result = sign | (full >> (910 - exponent));
    // 3 * half - 1 holds the kept lowest bit and every bit below `half`. A
    // carry may turn the largest subnormal into the smallest normal.
    if ((full & half) != 0 && (full & (3 * half - 1)) != 0) result += 1;
  } else {
    result = sign;
  }
  return static_cast<uint16_t>(result);
}

// Exact: every bfloat16 is a double. A NaN keeps its sign and mantissa and
// has its quiet bit set.
double bfloat16_to_double(uint16_t bits);

inline float bfloat16_to_float(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

// IEEE 754 `a > b`: false when either side is NaN; -0 equals +0.
inline bool bfloat16_greater(uint16_t a, uint16_t b) { return bfloat16_to_float(a) > bfloat16_to_float(b); }

inline bool bfloat16_is_nan(uint16_t bits) { return (bits & 0x7FFF) > 0x7F80; }

// A key under which patterns compare, as signed integers, in IEEE 754
// totalOrder; the mapping is its own inverse.
inline int16_t bfloat16_total_order_key(uint16_t bits) {
  return static_cast<int16_t>((bits & 0x8000) != 0 ? bits ^ 0x7FFF : bits);
}
inline uint16_t bfloat16_from_total_order_key(int16_t key) {
  uint16_t bits = static_cast<uint16_t>(key);
  return (bits & 0x8000) != 0 ? bits ^ 0x7FFF : bits;
}

}  // namespace varnox

#endif  // VARNOX_SIZE_SKETCH_BFLOAT16_H_
