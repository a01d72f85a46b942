// Latency of the two graph searches on a generated store of one million
// objects with exact subtree sizes, over pairs of stored ids drawn with fixed
// seeds: uniformly random pairs, and pairs joined by a short random walk
// along references. Each call is timed on its own; the counters give the
// median, the 99th percentile and the maximum in milliseconds, and how the
// calls ended (found, none, error: the generated dump has references to ids
// without record, which fail both searches when they are met).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/pass/finish_import.h"
#include "heap_dump_explorer/search/common_reachable_search.h"
#include "heap_dump_explorer/search/path_search.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/generated_dump.h"
#include "support/temp_dir.h"

namespace varnox::bench {
namespace {

using varnox::testing::TempDir;

constexpr size_t OBJECTS = 1'000'000;
constexpr uint64_t DUMP_SEED = 1;
constexpr uint64_t PAIR_SEED = 20240607;

// The store lives in a fresh temporary directory for the whole run and is
// removed at exit, after its environment has closed.
class GeneratedStore {
 public:
  GeneratedStore() : explorer_(open_or_fail(dir_.path())) {
    std::vector<RawObjectRecord> records = generate_dump(DumpShape{.objects = OBJECTS, .seed = DUMP_SEED});
    write_dump(explorer_, records);
    if (Status finished = finish_import(explorer_, EstimatorPrecision::Exact); !finished) {
      fail(finished.error().to_string());
    }
    ids_.reserve(records.size());
    for (const RawObjectRecord& r : records) ids_.push_back(r.id);
  }

  const HeapDumpExplorer& explorer() const { return explorer_; }
  const std::vector<ObjectId>& ids() const { return ids_; }

 private:
  TempDir dir_;  // declared first: removed after the explorer has closed
  HeapDumpExplorer explorer_;
  std::vector<ObjectId> ids_;
};

GeneratedStore& generated_store() {
  static const std::unique_ptr<GeneratedStore> store = std::make_unique<GeneratedStore>();
  return *store;
}

enum class Outcome { Found, None, Error };

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

using Pair = std::pair<ObjectId, ObjectId>;

constexpr size_t CALLS = 400;

// Pairs of stored ids drawn uniformly; the same on every run.
std::vector<Pair> random_pairs() {
  const std::vector<ObjectId>& ids = generated_store().ids();
  std::mt19937_64 random(PAIR_SEED);
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  std::vector<Pair> pairs;
  for (size_t i = 0; i < CALLS; ++i) {
    const ObjectId first = ids[pick(random)];
    pairs.emplace_back(first, ids[pick(random)]);
  }
  return pairs;
}

// Pairs whose second id is reached from the first by a random walk of up to
// `WALK_STEPS` references through stored non-module objects: paths that
// exist, unlike those between random pairs, which almost never do.
constexpr int WALK_STEPS = 8;

std::vector<Pair> walked_pairs() {
  const GeneratedStore& store = generated_store();
  const std::vector<ObjectId>& ids = store.ids();
  Result<ReadTransaction, StoreError> txn = begin_read(store.explorer().env);
  if (!txn) fail(txn.error().to_string());
  std::mt19937_64 random(PAIR_SEED + 1);
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  std::vector<Pair> pairs;
  while (pairs.size() < CALLS) {
    const ObjectId start = ids[pick(random)];
    ObjectId end = start;
    for (int step = 0; step < WALK_STEPS; ++step) {
      Result<std::optional<ObjectRecordNoValue>, StoreError> record =
          get_object_record_no_value(*txn, store.explorer().primary, end);
      if (!record || !*record || (*record)->references.empty()) break;
      const std::vector<ObjectId>& references = (*record)->references;
      const ObjectId next = references[random() % references.size()];
      Result<std::optional<ObjectRecordNoValue>, StoreError> target =
          get_object_record_no_value(*txn, store.explorer().primary, next);
      if (!target || !*target || (*target)->type == MODULE_TYPE_NAME) break;
      end = next;
    }
    if (end != start) pairs.emplace_back(start, end);
  }
  return pairs;
}

// Times each call of `search` on its own; one pass over `pairs`.
template <typename Search>
void measure(benchmark::State& state, const std::vector<Pair>& pairs, Search search) {
  const GeneratedStore& store = generated_store();
  std::vector<double> millis;
  size_t outcomes[3] = {0, 0, 0};
  size_t next = 0;

  for (auto _ : state) {
    const Pair& pair = pairs[next++ % pairs.size()];
    const auto began = std::chrono::steady_clock::now();
    const Outcome outcome = search(store.explorer(), pair.first, pair.second);
    const auto ended = std::chrono::steady_clock::now();
    millis.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
    ++outcomes[static_cast<int>(outcome)];
  }

  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["max_ms"] = millis.empty() ? 0 : millis.back();
  state.counters["found"] = static_cast<double>(outcomes[0]);
  state.counters["none"] = static_cast<double>(outcomes[1]);
  state.counters["errors"] = static_cast<double>(outcomes[2]);
}

Outcome find_path(const HeapDumpExplorer& explorer, ObjectId start, ObjectId end) {
  static const ObjectIdSet avoiding;
  Result<std::optional<std::vector<ObjectSummary>>> path = find_path_between_objects(explorer, start, end, avoiding);
  if (!path) return Outcome::Error;
  return *path ? Outcome::Found : Outcome::None;
}

Outcome find_common(const HeapDumpExplorer& explorer, ObjectId first, ObjectId second) {
  Result<std::optional<ObjectId>> common = find_largest_common_reachable_object(explorer, first, second);
  if (!common) return Outcome::Error;
  return *common ? Outcome::Found : Outcome::None;
}

void BM_FindPathBetweenObjects_RandomPairs(benchmark::State& state) { measure(state, random_pairs(), find_path); }
void BM_FindPathBetweenObjects_WalkedPairs(benchmark::State& state) { measure(state, walked_pairs(), find_path); }
void BM_FindLargestCommonReachableObject_RandomPairs(benchmark::State& state) {
  measure(state, random_pairs(), find_common);
}
void BM_FindLargestCommonReachableObject_WalkedPairs(benchmark::State& state) {
  measure(state, walked_pairs(), find_common);
}

BENCHMARK(BM_FindPathBetweenObjects_RandomPairs)->Iterations(CALLS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPathBetweenObjects_WalkedPairs)->Iterations(CALLS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLargestCommonReachableObject_RandomPairs)->Iterations(CALLS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLargestCommonReachableObject_WalkedPairs)->Iterations(CALLS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnox::bench

BENCHMARK_MAIN();
