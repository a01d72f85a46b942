// The max-sketch operations per SCC: add (N hashes and logarithms), merge and
// estimate, for the three register counts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>

#include "size_sketch/max_sketch.h"

namespace varnox {
namespace {

// Times one add_scc_to_sketch call per iteration into a single sketch that keeps growing, with a
// new key each time and a third argument of 100 plus key & 1023, so from 100 to 1123.
template <size_t N>
void BM_AddSccToSketch(benchmark::State& state) {
  MaxSketch<N> sketch;
  uint64_t key = 0;
  for (auto _ : state) {
    add_scc_to_sketch(sketch, key, 100 + (key & 1023));
    ++key;
    benchmark::DoNotOptimize(sketch);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["registers"] = N;
}

template <size_t N>
void BM_MergeSketch(benchmark::State& state) {
  // The accumulator and the other sketch are held in optionals because merge_sketch takes them
  // that way.
  std::optional<MaxSketch<N>> accumulator = MaxSketch<N>{};
  std::optional<MaxSketch<N>> other = MaxSketch<N>{};
  // Other gets 64 keys once; the same `other` is then merged into the accumulator again on every
  // iteration.
  for (uint64_t key = 0; key < 64; ++key) add_scc_to_sketch(*other, key, key + 1);
  for (auto _ : state) {
    merge_sketch(accumulator, other);
    benchmark::DoNotOptimize(accumulator);
  }
  state.SetItemsProcessed(state.iterations());
}

template <size_t N>
void BM_EstimateSubtreeSize(benchmark::State& state) {
  MaxSketch<N> sketch;
  for (uint64_t key = 0; key < 64; ++key) add_scc_to_sketch(sketch, key, key + 1);
  for (auto _ : state) {
    // Passing the sketch first makes the compiler treat it as possibly changed, so the estimate is
    // recomputed each iteration instead of being hoisted out of the loop.
    benchmark::DoNotOptimize(sketch);
    benchmark::DoNotOptimize(estimate_subtree_size(sketch));
  }
  state.SetItemsProcessed(state.iterations());
}

// Each operation is registered for all three register counts: 7, 31 and 127.
BENCHMARK(BM_AddSccToSketch<7>);
BENCHMARK(BM_AddSccToSketch<31>);
BENCHMARK(BM_AddSccToSketch<127>);
BENCHMARK(BM_MergeSketch<7>);
BENCHMARK(BM_MergeSketch<31>);
BENCHMARK(BM_MergeSketch<127>);
BENCHMARK(BM_EstimateSubtreeSize<7>);
BENCHMARK(BM_EstimateSubtreeSize<31>);
BENCHMARK(BM_EstimateSubtreeSize<127>);

}  // namespace
}  // namespace varnox

BENCHMARK_MAIN();
