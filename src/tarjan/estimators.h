// The estimators the walk is generic over.
//
// An estimator is a type of which each walk makes one object, with
//   using SizeSketch = ...;  // one strongly connected component's value
//   void merge(std::optional<SizeSketch>& accumulator, const std::optional<SizeSketch>& other);
//   SizeSketch add_scc(const std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight);
//   static uint64_t estimate(const SizeSketch& sketch);
// (the max-sketches keep no state, and their operations are static).
// `merge` folds `other` into the accumulator (an absent side changes
// nothing; merging what the accumulator already holds changes nothing);
// `add_scc` returns the accumulator plus one SCC, starting from the empty
// sketch when the accumulator is absent, and leaves the accumulator as it
// was; `estimate` gives the subtree size of a finished sketch. An estimator
// may also have
//   void add_scc_into(std::optional<SizeSketch>& accumulator, uint64_t key, uint64_t weight);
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
#include <utility>

#include "heap_dump_explorer/base/internal_failure.h"
#include "summed_radix_tree/reach_set.h"
#include "size_sketch/max_sketch.h"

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

// Exact sizes: a sketch is the reach set (reach_set.h) of the keys of the
// SCCs reached, and its estimate the wrapping sum of their weights. Keys
// must come densely from 0 and in increasing order, one add_scc each, as
// the walk's SCC numbers (and its keys when folding) do; the estimator
// keeps their weights.
class ExactEstimator {
 public:
  using SizeSketch = ReachSet;
  static constexpr bool FOLDS_OWNED_SCCS = true;

  void merge(std::optional<ReachSet>& accumulator, const std::optional<ReachSet>& other) const {
    if (!other.has_value()) return;
    if (!accumulator.has_value()) {
      accumulator = other;
      return;
    }
    ReachSet::unite(*accumulator, *other, weights_);
  }
  ReachSet add_scc(const std::optional<ReachSet>& accumulator, uint64_t key, uint64_t weight) {
    std::optional<ReachSet> sketch = accumulator;
    add_scc_into(sketch, key, weight);
    return std::move(*sketch);
  }
  void add_scc_into(std::optional<ReachSet>& accumulator, uint64_t key, uint64_t weight) {
    if (key != weights_.size()) internal_failure("exact keys must come densely and in order");
    weights_.add(weight);
    if (!accumulator.has_value()) accumulator.emplace();
    ReachSet::insert(*accumulator, key, weights_);
  }
  static uint64_t estimate(const ReachSet& sketch) { return sketch.sum(); }

 private:
  ReachWeights weights_;
};

// accumulator = add_scc(accumulator, key, weight), in place where the
// estimator can.
template <typename Estimator>
void add_scc_in_place(Estimator& estimator, std::optional<typename Estimator::SizeSketch>& accumulator, uint64_t key,
                      uint64_t weight) {
  if constexpr (requires { estimator.add_scc_into(accumulator, key, weight); }) {
    estimator.add_scc_into(accumulator, key, weight);
  } else {
    accumulator = estimator.add_scc(accumulator, key, weight);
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
