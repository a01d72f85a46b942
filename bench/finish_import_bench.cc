// The post-import pass over a generated store of a million objects, at each
// precision: objects per second and the peak resident memory of the pass.
//
// The dump is generated and written once; every benchmark then runs the
// pass on a fresh copy of that store, as the pass after its import.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/finish_import.h"
#include "support/generated_dump.h"
#include "support/temp_dir.h"

namespace varnox::bench {
namespace {

using varnox::testing::TempDir;

// VARNOX_BENCH_OBJECTS overrides the million objects, for quick runs.
size_t object_count() {
  const char* text = std::getenv("VARNOX_BENCH_OBJECTS");
  return text != nullptr ? std::stoull(text) : DumpShape{}.objects;
}

// The generated store, written once and closed; each pass runs on a copy
// of it, so every precision starts from the same store.
class GeneratedStore {
 public:
  GeneratedStore() {
    const HeapDumpExplorer explorer = open_or_fail(dir_.path());
    const std::vector<RawObjectRecord> records = generate_dump(DumpShape{.objects = object_count()});
    objects_ = records.size();
    write_dump(explorer, records);
  }

  // Copies the store into the directory `target`: its data file is all of
  // it once no environment has it open; LMDB makes a new lock file.
  void copy_to(const std::filesystem::path& target) const {
    std::error_code error;
    std::filesystem::copy_file(dir_.path() / "data.mdb", target / "data.mdb", error);
    if (error) fail("copying the store: " + error.message());
  }
  size_t objects() const { return objects_; }

 private:
  TempDir dir_;
  size_t objects_ = 0;
};

const GeneratedStore& generated_store() {
  static const GeneratedStore store;
  return store;
}

void finish_import_pass(benchmark::State& state, EstimatorPrecision precision) {
  const GeneratedStore& store = generated_store();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir copy;
    store.copy_to(copy.path());
    const HeapDumpExplorer explorer = open_or_fail(copy.path());
    const bool peak_reset = reset_peak_rss();
    state.ResumeTiming();

    Status finished = finish_import(explorer, precision);

    state.PauseTiming();
    if (!finished) {
      state.SkipWithError(finished.error().to_string().c_str());
      return;
    }
    // Without the reset this is the peak of the whole process so far.
    state.counters[peak_reset ? "peak_rss_MiB" : "process_peak_rss_MiB"] =
        static_cast<double>(peak_rss_bytes()) / (1 << 20);
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(store.objects());
  state.counters["objects_per_second"] =
      benchmark::Counter(static_cast<double>(store.objects()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(finish_import_pass, NoEstimates, EstimatorPrecision::kNoEstimates)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(finish_import_pass, Low, EstimatorPrecision::kLow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(finish_import_pass, Medium, EstimatorPrecision::kMedium)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(finish_import_pass, High, EstimatorPrecision::kHigh)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(finish_import_pass, Exact, EstimatorPrecision::kExact)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace varnox::bench

BENCHMARK_MAIN();
