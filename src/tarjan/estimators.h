// The estimators the walk is generic over.
//
// An estimator is a traits type with
//   using SizeSketch = ...;  // one strongly connected component's value
//   static void merge(std::optional<SizeSketch>& accumulator, const std::optional<SizeSketch>& other);
//   static SizeSketch add_scc(const std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight);
//   static uint64_t estimate(const SizeSketch& sketch);
// `merge` folds `other` into the accumulator (an absent side changes
// nothing; merging what the accumulator already holds changes nothing);
// `add_scc` returns the accumulator plus one SCC, starting from the empty
// sketch when the accumulator is absent, and leaves the accumulator as it
// was; `estimate` gives the subtree size of a finished sketch. An estimator
// may also have
//   static void add_scc_into(std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight);
// which makes the accumulator what add_scc would return, in place, and
//   static constexpr bool FOLDS_OWNED_SCCS = true;
// when its estimate is an exact sum, so that the walk may leave an SCC with
// one owner out of every sketch and fold its weight into its owner's
// (tarjan_walk.h). The max-sketches must not: their registers follow from
// every SCC's own key and weight.

#ifndef VARNOX_TARJAN_ESTIMATORS_H_
#define VARNOX_TARJAN_ESTIMATORS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "size_sketch/max_sketch.h"
#include "summed_radix_tree/summed_radix_tree.h"

namespace varnox {

template <size_t N>
struct MaxSketchEstimator {
  using SizeSketch = MaxSketch<N>;

  static void merge(std::optional<SizeSketch>& accumulator, const std::optional<SizeSketch>& other) {
    merge_sketch(accumulator, other);
  }
  static SizeSketch add_scc(const std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
    SizeSketch sketch = accumulator.value_or(SizeSketch{});
    add_scc_to_sketch(sketch, key, weight);
    return sketch;
  }
  static void add_scc_into(std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
    if (!accumulator.has_value()) accumulator.emplace();
    add_scc_to_sketch(*accumulator, key, weight);
  }
  static uint64_t estimate(const SizeSketch& sketch) { return estimate_subtree_size(sketch); }
};

struct ExactEstimator {
  using SizeSketch = SummedRadixTree;
  static constexpr bool FOLDS_OWNED_SCCS = true;

  static void merge(std::optional<SizeSketch>& accumulator, const std::optional<SizeSketch>& other) {
    merge_exact_sketch(accumulator, other);
  }
  static SizeSketch add_scc(const std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
    return add_scc_to_exact_sketch(accumulator, key, weight);
  }
  static void add_scc_into(std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
    add_scc_into_exact_sketch(accumulator, key, weight);
  }
  static uint64_t estimate(const SizeSketch& sketch) { return estimate_subtree_size(sketch); }
};

// accumulator = add_scc(accumulator, key, weight), in place where the
// estimator can.
template <typename Estimator>
void add_scc_in_place(std::optional<typename Estimator::SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
  if constexpr (requires { Estimator::add_scc_into(accumulator, key, weight); }) {
    Estimator::add_scc_into(accumulator, key, weight);
  } else {
    accumulator = Estimator::add_scc(accumulator, key, weight);
  }
}

template <typename Estimator>
inline constexpr bool FOLDS_OWNED_SCCS = requires {
  requires Estimator::FOLDS_OWNED_SCCS;
};

using LowEstimator = MaxSketchEstimator<7>;
using MediumEstimator = MaxSketchEstimator<31>;
using HighEstimator = MaxSketchEstimator<127>;

}  // namespace varnox

#endif  // VARNOX_TARJAN_ESTIMATORS_H_
