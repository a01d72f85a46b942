// The summed radix tree's insert and union on trees of 10^3 to 10^6 entries,
// with the node allocator's counters: nodes made per second, and the peak of
// live nodes (and their bytes) while the benchmark ran.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "summed_radix_tree/summed_radix_tree.h"

namespace varnox {
namespace {

// Keys like the walk's SCC numbers: dense from 0, in closing order.
SummedRadixTree dense_tree(uint64_t first, uint64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  SummedRadixTree tree = init_empty_node();
  for (uint64_t key = first; key < first + count; ++key) tree = SummedRadixTree::insert(tree, key, 1 + rng() % 4096);
  return tree;
}

void report_nodes(benchmark::State& state, const RadixNodeCounters& before) {
  const RadixNodeCounters& after = radix_node_counters();
  const double made = static_cast<double>(after.allocated - before.allocated);
  state.counters["nodes_made"] = benchmark::Counter(made, benchmark::Counter::kIsRate);
  state.counters["nodes_per_op"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
  state.counters["peak_live_nodes"] = static_cast<double>(after.peak_live);
  state.counters["peak_node_bytes"] = benchmark::Counter(static_cast<double>(after.peak_live * sizeof(RadixNode)),
                                                         benchmark::Counter::kDefaults,
                                                         benchmark::Counter::kIs1024);
}

// Building a tree of n entries one insert at a time, as the walk's add_scc
// does along a chain of SCCs; every intermediate root but the last is
// released, so the peak is about one tree.
void BM_InsertDense(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  reset_radix_node_peak();
  const RadixNodeCounters before = radix_node_counters();
  for (auto _ : state) {
    SummedRadixTree tree = dense_tree(0, n, 1);
    benchmark::DoNotOptimize(tree.sum());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  report_nodes(state, before);
}

// One insert into a standing tree of n random 64-bit indices: a path copy.
void BM_InsertIntoRandomTree(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 rng(2);
  SummedRadixTree tree = init_empty_node();
  for (uint64_t i = 0; i < n; ++i) tree = SummedRadixTree::insert(tree, rng(), 1 + rng() % 4096);
  reset_radix_node_peak();
  const RadixNodeCounters before = radix_node_counters();
  for (auto _ : state) {
    SummedRadixTree inserted = SummedRadixTree::insert(tree, rng(), 7);
    benchmark::DoNotOptimize(inserted.sum());
  }
  state.SetItemsProcessed(state.iterations());
  report_nodes(state, before);
}

// The union of two trees of n entries that share a common base of n/2
// entries (built once) and differ in n/2 entries each, as reports of sibling
// subtrees do; the shared subtrees stop the union by their hashes.
void BM_UnionSharedBase(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const SummedRadixTree base = dense_tree(0, n / 2, 3);
  SummedRadixTree a = base;
  SummedRadixTree b = base;
  std::mt19937_64 rng(4);
  for (uint64_t i = 0; i < n / 2; ++i) {
    a = SummedRadixTree::insert(a, n / 2 + 2 * i, 1 + rng() % 4096);
    b = SummedRadixTree::insert(b, n / 2 + 2 * i + 1, 1 + rng() % 4096);
  }
  reset_radix_node_peak();
  const RadixNodeCounters before = radix_node_counters();
  for (auto _ : state) {
    SummedRadixTree united = SummedRadixTree::union_with(a, b);
    benchmark::DoNotOptimize(united.sum());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  report_nodes(state, before);
}

// The union of two trees over adjacent key ranges, [0, n/2) and [n/2, n), as
// the reports of two sibling subtrees of the walk are (SCC numbers are given
// in closing order): only the nodes along the boundary are rebuilt.
void BM_UnionAdjacentRanges(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const SummedRadixTree a = dense_tree(0, n / 2, 6);
  const SummedRadixTree b = dense_tree(n / 2, n - n / 2, 7);
  reset_radix_node_peak();
  const RadixNodeCounters before = radix_node_counters();
  for (auto _ : state) {
    SummedRadixTree united = SummedRadixTree::union_with(a, b);
    benchmark::DoNotOptimize(united.sum());
  }
  state.SetItemsProcessed(state.iterations());
  report_nodes(state, before);
}

// The union of two trees of n random 64-bit indices each: nothing shared, the
// worst case.
void BM_UnionDisjointRandom(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 rng(5);
  SummedRadixTree a = init_empty_node();
  SummedRadixTree b = init_empty_node();
  for (uint64_t i = 0; i < n; ++i) {
    a = SummedRadixTree::insert(a, rng(), 1 + rng() % 4096);
    b = SummedRadixTree::insert(b, rng(), 1 + rng() % 4096);
  }
  reset_radix_node_peak();
  const RadixNodeCounters before = radix_node_counters();
  for (auto _ : state) {
    SummedRadixTree united = SummedRadixTree::union_with(a, b);
    benchmark::DoNotOptimize(united.sum());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * n));
  report_nodes(state, before);
}

BENCHMARK(BM_InsertDense)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertIntoRandomTree)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_UnionSharedBase)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionAdjacentRanges)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_UnionDisjointRandom)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnox

BENCHMARK_MAIN();
