// The max-sketch estimator of the approximate precisions: N bfloat16
// registers per strongly connected component.
//
// Register i keeps the largest value c / log(u_i) seen so far, where
// c = weight * NEG_LN_4 and u_i is the XXH3-64 hash of (i, key) scaled into
// [0, 1]. Registers only grow, so adding an SCC twice, or merging a sketch
// that is already contained, changes nothing: an SCC reached along several
// paths counts once. Every register follows bit for bit from the keys and
// weights, IEEE 754 double arithmetic and the C library's `log`.
//
// Invariant: every register is +0.0 or a positive finite value; never NaN,
// negative, -0.0 or infinite. No operation allocates or fails.

#ifndef VARNOX_SIZE_SKETCH_MAX_SKETCH_H_
#define VARNOX_SIZE_SKETCH_MAX_SKETCH_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "size_sketch/bfloat16.h"

namespace varnox {

// The double nearest to -ln 4.
inline constexpr uint64_t NEG_LN_4_BITS = 0xBFF62E42FEFA39EFull;
inline constexpr double NEG_LN_4 = std::bit_cast<double>(NEG_LN_4_BITS);

// A plain value; all registers +0.0 when fresh. Register i always belongs to
// hash index i.
template <size_t N>
struct MaxSketch {
  static_assert(N >= 3 && (N + 1) % 4 == 0, "the estimate's rank is (N + 1) / 4 - 1");
  static constexpr size_t ESTIMATE_RANK = (N + 1) / 4 - 1;

  std::array<uint16_t, N> registers{};

  friend bool operator==(const MaxSketch&, const MaxSketch&) = default;
};

// The size-independent work behind the templates below.
namespace max_sketch_internal {

// XXH3-64 (seed 0) of i and key, each as 8 little-endian bytes.
uint64_t register_hash(uint64_t index, uint64_t key);
// log(h * 2^-64), the hash scaled into [0, 1].
double register_log(uint64_t hash);
// The bfloat16 candidate c / log(h * 2^-64) for one register.
uint16_t register_candidate(uint64_t hash, double c);
// Keeps the larger of the register and the candidate, by IEEE comparison:
// +0.0, -infinity and NaN candidates never change a register.
inline void keep_larger(uint16_t& reg, uint16_t candidate) {
  if (bfloat16_greater(candidate, reg)) reg = candidate;
}

void add_scc(std::span<uint16_t> registers, uint64_t key, uint64_t weight);
void merge(std::span<uint16_t> accumulator, std::span<const uint16_t> other);
uint64_t estimate(std::span<const uint16_t> registers, size_t rank);

}  // namespace max_sketch_internal

template <size_t N>
void add_scc_to_sketch(MaxSketch<N>& sketch, uint64_t key, uint64_t weight) {
  max_sketch_internal::add_scc(sketch.registers, key, weight);
}

// An absent `other` changes nothing; an absent accumulator becomes a copy of
// `other`; otherwise each register takes the other's value where it is
// greater (a NaN accumulator register always yields).
template <size_t N>
void merge_sketch(std::optional<MaxSketch<N>>& accumulator, const std::optional<MaxSketch<N>>& other) {
  if (!other.has_value()) return;
  if (!accumulator.has_value()) {
    accumulator = other;
    return;
  }
  max_sketch_internal::merge(accumulator->registers, other->registers);
}

// The register of rank (N + 1) / 4 - 1 in ascending totalOrder, truncated to
// u64 with saturation. The sketch's register order is left as it was.
template <size_t N>
uint64_t estimate_subtree_size(const MaxSketch<N>& sketch) {
  return max_sketch_internal::estimate(sketch.registers, MaxSketch<N>::ESTIMATE_RANK);
}

}  // namespace varnox

#endif  // VARNOX_SIZE_SKETCH_MAX_SKETCH_H_
