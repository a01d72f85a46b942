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
// was; `estimate` gives the subtree size of a finished sketch.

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
  static uint64_t estimate(const SizeSketch& sketch) { return estimate_subtree_size(sketch); }
};

struct ExactEstimator {
  using SizeSketch = SummedRadixTree;

  static void merge(std::optional<SizeSketch>& accumulator, const std::optional<SizeSketch>& other) {
    merge_exact_sketch(accumulator, other);
  }
  static SizeSketch add_scc(const std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight) {
    return add_scc_to_exact_sketch(accumulator, key, weight);
  }
  static uint64_t estimate(const SizeSketch& sketch) { return estimate_subtree_size(sketch); }
};

using LowEstimator = MaxSketchEstimator<7>;
using MediumEstimator = MaxSketchEstimator<31>;
using HighEstimator = MaxSketchEstimator<127>;

}  // namespace varnox

#endif  // VARNOX_TARJAN_ESTIMATORS_H_
