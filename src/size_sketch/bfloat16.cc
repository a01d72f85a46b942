#include "size_sketch/bfloat16.h"

namespace varnox {

double bfloat16_to_double(uint16_t bits) {
  if (bfloat16_is_nan(bits)) {
    // Built by hand so that the result does not depend on how the hardware
    // converts a signalling NaN.
    const uint64_t sign = static_cast<uint64_t>(bits & 0x8000) << 48;
    const uint64_t mantissa = static_cast<uint64_t>(bits & 0x007F) << 45;
    return std::bit_cast<double>(sign | 0x7FF0000000000000ull | mantissa | 0x0008000000000000ull);
  }
  return static_cast<double>(bfloat16_to_float(bits));
}

}  // namespace varnox
