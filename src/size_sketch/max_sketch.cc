#include "size_sketch/max_sketch.h"

// Inlined: the hash of 16 bytes costs less than the call into the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "heap_dump_explorer/base/internal_failure.h"

namespace varnox::max_sketch_internal {
namespace {

// The largest register count of any instance; the estimate's copy lives on
// the stack.
constexpr size_t MAX_REGISTERS = 127;
// Up to this many registers the estimate sorts them all.
constexpr size_t SMALL_SKETCH = 16;

void store_le64(unsigned char* out, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof(value));
}

// Truncation toward zero with saturation: NaN, negatives and values below 1
// give 0, values of 2^64 or more give the largest u64.
uint64_t saturating_u64(double value) {
  if (!(value >= 1.0)) return 0;
  if (value >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

uint64_t register_hash(uint64_t index, uint64_t key) {
  unsigned char bytes[16];
  store_le64(bytes, index);
  store_le64(bytes + 8, key);
  return XXH3_64bits(bytes, sizeof(bytes));
}

double register_log(uint64_t hash) {
  // One rounding of the hash to double, then an exact scaling: u is in
  // [0, 1], with u = 1 for every hash of 2^64 - 1024 or more.
  return std::log(static_cast<double>(hash) * 0x1p-64);
}

uint16_t register_candidate(uint64_t hash, double c) {
  // log(0) = -inf gives +0.0; log(1) = +0.0 gives -inf (or NaN for weight 0).
  return double_to_bfloat16(c / register_log(hash));
}

void add_scc(std::span<uint16_t> registers, uint64_t key, uint64_t weight) {
  if (registers.size() > MAX_REGISTERS) internal_failure("max-sketch of an unsupported size");
  // Once per call, and divided by the logarithm afterwards: the product is
  // what every register value is defined from.
  const double c = static_cast<double>(weight) * NEG_LN_4;
  // In passes, so that independent logarithms and divisions overlap instead
  // of waiting on one another's latency.
  double logs[MAX_REGISTERS];
  for (size_t i = 0; i < registers.size(); ++i) {
    logs[i] = register_log(register_hash(i, key));
  }
  for (size_t i = 0; i < registers.size(); ++i) keep_larger(registers[i], double_to_bfloat16(c / logs[i]));
}

void merge(std::span<uint16_t> accumulator, std::span<const uint16_t> other) {
  if (accumulator.size() != other.size()) internal_failure("max-sketch merge of sketches of different sizes");
  for (size_t i = 0; i < accumulator.size(); ++i) {
    const uint16_t a = accumulator[i];
    const uint16_t b = other[i];
    // Equal values, +0.0 against -0.0 included, keep the accumulator's bits.
    if (bfloat16_is_nan(a) || bfloat16_greater(b, a)) accumulator[i] = b;
  }
}

uint64_t estimate(std::span<const uint16_t> registers, size_t rank) {
  if (registers.size() > MAX_REGISTERS || rank >= registers.size()) {
    internal_failure("max-sketch estimate of an unsupported sketch size");
  }
  // Equal keys mean equal patterns, so the selected pattern does not depend
  // on how nth_element orders ties.
  int16_t keys[MAX_REGISTERS];
  for (size_t i = 0; i < registers.size(); ++i) keys[i] = bfloat16_total_order_key(registers[i]);
  int16_t* const end = keys + registers.size();
  if (registers.size() <= SMALL_SKETCH) {
    // A few registers: an insertion sort costs less than the selection.
    for (int16_t* i = keys + 1; i < end; ++i) {
      const int16_t key = *i;
      int16_t* j = i;
      for (; j > keys && *(j - 1) > key; --j) *j = *(j - 1);
      *j = key;
    }
  } else {
    std::nth_element(keys, keys + rank, end);
  }
  return saturating_u64(bfloat16_to_double(bfloat16_from_total_order_key(keys[rank])));
}

}  // namespace varnox::max_sketch_internal
