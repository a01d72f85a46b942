// The post-import pass at scale: the pass alone, at each precision, on
// generated heap-like stores of (by default) one, three and ten million
// objects, on random DAGs with long references of half a million and one
// million objects (generate_long_reference_dag), and on the real dump beside
// the repository, with objects per second and the peak resident memory of
// the pass (the mapped store included); then, per precision, the time ratio
// between the largest and the smallest heap-like store and, where both ran,
// the time of `Exact` against `Low` on every store.
//
// usage: finish_import_bench [--objects N ...] [--dag N ... | --no-dag]
//                            [--real PATH | --no-real]
//                            [--precision NAME ...] [--route in-memory|store]
//                            [--repeat K] [--keep DIR] [--phases]
//
// Each store is written once, as an import at NoEstimates leaves it; every
// pass then runs in a fresh process on a fresh copy of that store, so that
// each one starts from the same files and its peak memory is its own. With
// --repeat the median of K passes is shown. --keep DIR keeps the written
// stores in DIR and reuses them on the next run. --route store walks the
// store itself instead of the in-memory graph, for comparison. The real
// dump is looked for at ../shared/data/real-small.jsonl.gz beside the
// repository unless --real names it. --phases times the in-memory pass's
// steps apart (the scan, the walk, the index entries, the rewrite of
// `primary` and the commit; the summaries' rebuild left out) and prints them
// beside the totals.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/pass/finish_import.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/generated_dump.h"
#include "support/temp_dir.h"
#include "tarjan/compute_subtree_sizes.h"
#include "tarjan/dense_graph.h"
#include "tarjan/sorted_writes.h"

namespace varnox::bench {
namespace {

namespace fs = std::filesystem;
using varnox::testing::TempDir;

constexpr const char* REAL_DUMP = "real-small.jsonl.gz";

struct PrecisionName {
  const char* name;
  EstimatorPrecision precision;
};
constexpr PrecisionName PRECISIONS[] = {{"NoEstimates", EstimatorPrecision::NoEstimates},
                                        {"Low", EstimatorPrecision::Low},
                                        {"Medium", EstimatorPrecision::Medium},
                                        {"High", EstimatorPrecision::High},
                                        {"Exact", EstimatorPrecision::Exact}};

std::optional<EstimatorPrecision> precision_named(const std::string& name) {
  for (const PrecisionName& p : PRECISIONS) {
    if (name == p.name) return p.precision;
  }
  return std::nullopt;
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Runs this program with `arguments` and returns what it printed.
std::string run_self(const std::string& arguments) {
  const std::string command = self_path().string() + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pclose(pipe) != 0) fail("failed: " + command);
  return out;
}

// ---- The child modes -------------------------------------------------------

// Writes `records` as an import at NoEstimates would: their writes in one
// transaction, then the pass, which only rebuilds the summaries.
void write_imported(const fs::path& dir, const std::vector<RawObjectRecord>& records) {
  const HeapDumpExplorer explorer = open_or_fail(dir);
  write_dump(explorer, records);
  if (Status finished = finish_import(explorer, EstimatorPrecision::NoEstimates); !finished) {
    fail("finish_import: " + finished.error().to_string());
  }
}

int make_generated(const fs::path& dir, size_t objects) {
  write_imported(dir, generate_dump(DumpShape{.objects = objects}));
  return 0;
}

int make_dag(const fs::path& dir, size_t objects) {
  write_imported(dir, generate_long_reference_dag(DumpShape{.objects = objects}));
  return 0;
}

int make_real(const fs::path& dir, const fs::path& dump) {
  const std::string command = "gzip -dc '" + dump.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run " + command);
  std::vector<RawObjectRecord> records;
  char* line = nullptr;
  size_t capacity = 0;
  for (ssize_t length; (length = getline(&line, &capacity, pipe)) > 0;) {
    std::string_view text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    auto record = raw_object_record_from_json(text);
    if (!record) fail("the real dump: " + record.error().to_string());
    records.push_back(std::move(*record));
  }
  free(line);
  if (pclose(pipe) != 0) fail("failed: " + command);
  write_imported(dir, records);
  return 0;
}

// One pass; prints its seconds and the peak resident bytes of the process
// from just before the pass to its end.
int run_pass(const fs::path& dir, EstimatorPrecision precision, WalkRoute route) {
  const HeapDumpExplorer explorer = open_or_fail(dir);
  if (!reset_peak_rss()) fail("cannot reset the peak resident memory");
  const auto started = std::chrono::steady_clock::now();
  Status finished = finish_import(explorer, precision, route);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  if (!finished) fail("finish_import: " + finished.error().to_string());
  std::printf("%.6f %zu\n", seconds.count(), peak_rss_bytes());
  return 0;
}

// The in-memory pass step by step, as finish_import runs it but for the
// summaries' rebuild; prints the seconds of the whole, the peak resident
// bytes and the seconds of each step.
int run_phases(const fs::path& dir, EstimatorPrecision precision) {
  const HeapDumpExplorer explorer = open_or_fail(dir);
  if (!reset_peak_rss()) fail("cannot reset the peak resident memory");
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last = started;
  std::vector<double> phases;
  std::vector<double> ends;
  auto lap = [&] {
    const auto now = Clock::now();
    ends.push_back(std::chrono::duration<double>(now.time_since_epoch()).count());
    phases.push_back(std::chrono::duration<double>(now - last).count());
    last = now;
  };
  auto check = [](const Result<void, StoreError>& result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().to_string());
  };
  Result<WriteTransaction, StoreError> write_txn = begin_write(explorer.env);
  if (!write_txn) fail("begin_write: " + write_txn.error().to_string());
  {
    Result<ReadTransaction, StoreError> read_txn = begin_read(explorer.env);
    if (!read_txn) fail("begin_read: " + read_txn.error().to_string());
    std::optional<DenseGraph> graph = scan_dense_graph(*read_txn, explorer.primary);
    if (!graph) fail("the store cannot be scanned");
    lap();
    std::vector<uint64_t> sizes;
    switch (precision) {
      case EstimatorPrecision::Low: sizes = compute_subtree_sizes_in_memory<LowEstimator>(*graph); break;
      case EstimatorPrecision::Medium: sizes = compute_subtree_sizes_in_memory<MediumEstimator>(*graph); break;
      case EstimatorPrecision::High: sizes = compute_subtree_sizes_in_memory<HighEstimator>(*graph); break;
      case EstimatorPrecision::Exact: sizes = compute_subtree_sizes_in_memory<ExactEstimator>(*graph); break;
      default: fail("--phases needs an estimating precision");
    }
    std::vector<DenseGraph::Node>().swap(graph->edges);
    lap();
    check(put_index_entries_in_key_order(*write_txn, explorer, *graph, sizes), "index");
    lap();
    check(rewrite_records_in_key_order(*write_txn, explorer, *graph, sizes), "rewrite");
    lap();
  }
  check(commit(std::move(*write_txn)), "commit");
  lap();
  const std::chrono::duration<double> seconds = Clock::now() - started;
  std::printf("%.6f %zu", seconds.count(), peak_rss_bytes());
  for (double phase : phases) std::printf(" %.6f", phase);
  // The clock's readings at the end of each step, for matching a profile
  // (perf record -k CLOCK_MONOTONIC, then perf report --time).
  std::printf("\nsteps end at");
  for (double end : ends) std::printf(" %.6f", end);
  std::printf("\n");
  return 0;
}

// ---- The driver ------------------------------------------------------------

enum class StoreKind { Real, Generated, Dag };

struct Store {
  std::string name;
  size_t objects = 0;
  StoreKind kind = StoreKind::Real;
  fs::path dir;
};

constexpr const char* PHASE_NAMES[] = {"scan", "walk", "index", "rewrite", "commit"};
constexpr size_t PHASE_COUNT = std::size(PHASE_NAMES);

struct Measurement {
  double seconds = 0;
  size_t peak_bytes = 0;
  std::vector<double> phases;  // with --phases
};

void sync_file(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) fail("cannot sync " + file.string());
  close(fd);
}

size_t count_objects(const fs::path& dir) {
  const HeapDumpExplorer explorer = open_or_fail(dir);
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) fail("begin_read: " + txn.error().to_string());
  MDB_stat stat{};
  if (mdb_stat(txn->raw(), explorer.primary.dbi, &stat) != 0) fail("mdb_stat failed");
  return stat.ms_entries;
}

Measurement measure(const Store& store, const fs::path& work, const std::string& precision, const std::string& route,
                    bool phases, int repeat) {
  std::vector<Measurement> runs;
  for (int i = 0; i < repeat; ++i) {
    const fs::path copy = work / "pass";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(store.dir / "data.mdb", copy / "data.mdb");
    // On disk before the pass begins: its commit then flushes only what the
    // pass itself wrote, not the whole copy.
    sync_file(copy / "data.mdb");
    const std::string out = run_self(phases ? "--phases " + copy.string() + " " + precision
                                            : "--pass " + copy.string() + " " + precision + " " + route);
    Measurement m;
    std::istringstream fields(out.substr(0, out.find('\n')));
    if (!(fields >> m.seconds >> m.peak_bytes)) fail("unexpected output: " + out);
    for (double phase; phases && fields >> phase;) m.phases.push_back(phase);
    if (phases && m.phases.size() != PHASE_COUNT) fail("unexpected output: " + out);
    runs.push_back(m);
    fs::remove_all(copy);
  }
  std::sort(runs.begin(), runs.end(), [](const Measurement& a, const Measurement& b) { return a.seconds < b.seconds; });
  Measurement median = runs[runs.size() / 2];
  // Each step's own median.
  for (size_t p = 0; p < median.phases.size(); ++p) {
    std::vector<double> values;
    for (const Measurement& run : runs) values.push_back(run.phases[p]);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    median.phases[p] = values[values.size() / 2];
  }
  return median;
}

int drive(int argc, char** argv) {
  std::vector<size_t> counts;
  std::vector<size_t> dag_counts;
  bool no_dag = false;
  std::optional<fs::path> real;
  bool no_real = false;
  std::vector<std::string> precisions;
  std::string route = "in-memory";
  int repeat = 1;
  std::optional<fs::path> keep;
  bool phases = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--objects") {
      while (i + 1 < argc && argv[i + 1][0] != '-') counts.push_back(std::stoull(argv[++i]));
    } else if (arg == "--dag") {
      while (i + 1 < argc && argv[i + 1][0] != '-') dag_counts.push_back(std::stoull(argv[++i]));
    } else if (arg == "--no-dag") {
      no_dag = true;
    } else if (arg == "--real") {
      real = next();
    } else if (arg == "--no-real") {
      no_real = true;
    } else if (arg == "--precision") {
      while (i + 1 < argc && argv[i + 1][0] != '-') precisions.push_back(argv[++i]);
    } else if (arg == "--route") {
      route = next();
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(next()));
    } else if (arg == "--keep") {
      keep = next();
    } else if (arg == "--phases") {
      phases = true;
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (counts.empty()) counts = {1'000'000, 3'000'000, 10'000'000};
  if (dag_counts.empty()) dag_counts = {500'000, 1'000'000};
  if (no_dag) dag_counts.clear();
  if (precisions.empty()) {
    for (const PrecisionName& p : PRECISIONS) precisions.emplace_back(p.name);
  }
  for (const std::string& p : precisions) {
    if (!precision_named(p)) fail("unknown precision " + p);
  }
  if (route != "in-memory" && route != "store") fail("--route is in-memory or store");
  if (phases && route != "in-memory") fail("--phases times the in-memory route");
  if (phases) {
    std::erase(precisions, "NoEstimates");
    if (precisions.empty()) fail("--phases needs an estimating precision");
  }
  if (!real && !no_real) {
    // build/<config>/finish_import_bench -> the repository -> its neighbour.
    const fs::path beside = self_path().parent_path().parent_path().parent_path().parent_path() / "shared" / "data" /
                            REAL_DUMP;
    if (fs::exists(beside)) real = beside;
  }

  TempDir work;
  const fs::path stores_dir = keep ? *keep : work.path() / "stores";
  fs::create_directories(stores_dir);
  std::vector<Store> stores;
  if (real && !no_real) stores.push_back({.name = "real", .kind = StoreKind::Real, .dir = stores_dir / "real"});
  for (size_t n : counts) {
    stores.push_back({.name = "generated " + std::to_string(n), .objects = n, .kind = StoreKind::Generated,
                      .dir = stores_dir / ("generated-" + std::to_string(n))});
  }
  for (size_t n : dag_counts) {
    stores.push_back({.name = "dag " + std::to_string(n), .objects = n, .kind = StoreKind::Dag,
                      .dir = stores_dir / ("dag-" + std::to_string(n))});
  }
  for (Store& store : stores) {
    if (!fs::exists(store.dir / "data.mdb")) {
      fs::create_directories(store.dir);
      std::fprintf(stderr, "writing the %s store...\n", store.name.c_str());
      const std::string objects = std::to_string(store.objects);
      switch (store.kind) {
        case StoreKind::Real: run_self("--make-real " + store.dir.string() + " '" + real->string() + "'"); break;
        case StoreKind::Generated: run_self("--make-generated " + store.dir.string() + " " + objects); break;
        case StoreKind::Dag: run_self("--make-dag " + store.dir.string() + " " + objects); break;
      }
    }
    store.objects = count_objects(store.dir);
  }

  std::printf("route: %s; median of %d\n", route.c_str(), repeat);
  std::printf("%-20s %-12s %10s %14s %10s", "store", "precision", "seconds", "objects/s", "peak MiB");
  if (phases) {
    for (const char* name : PHASE_NAMES) std::printf(" %8s", name);
  }
  std::printf("\n");
  std::map<std::string, std::map<size_t, double>> generated_seconds;
  // By store, then by precision.
  std::vector<std::map<std::string, Measurement>> measured(stores.size());
  for (size_t s = 0; s < stores.size(); ++s) {
    const Store& store = stores[s];
    for (const std::string& precision : precisions) {
      const Measurement m = measure(store, work.path(), precision, route, phases, repeat);
      std::printf("%-20s %-12s %10.2f %14.0f %10.0f", store.name.c_str(), precision.c_str(), m.seconds,
                  static_cast<double>(store.objects) / m.seconds, static_cast<double>(m.peak_bytes) / (1 << 20));
      for (double phase : m.phases) std::printf(" %8.2f", phase);
      std::printf("\n");
      std::fflush(stdout);
      if (store.kind == StoreKind::Generated) generated_seconds[precision][store.objects] = m.seconds;
      measured[s][precision] = m;
    }
  }
  if (counts.size() >= 2) {
    const size_t smallest = *std::min_element(counts.begin(), counts.end());
    const size_t largest = *std::max_element(counts.begin(), counts.end());
    std::printf("\ntime ratio %zu / %zu objects:\n", largest, smallest);
    for (const std::string& precision : precisions) {
      auto& by_count = generated_seconds[precision];
      std::printf("  %-12s %6.2fx\n", precision.c_str(), by_count[largest] / by_count[smallest]);
    }
  }
  if (std::ranges::count(precisions, "Low") != 0 && std::ranges::count(precisions, "Exact") != 0) {
    std::printf("\nExact against Low:\n%-20s %10s %10s %12s %14s %14s\n", "store", "Low s", "Exact s",
                "Exact / Low", "Low peak MiB", "Exact peak MiB");
    for (size_t s = 0; s < stores.size(); ++s) {
      const Measurement& low = measured[s]["Low"];
      const Measurement& exact = measured[s]["Exact"];
      std::printf("%-20s %10.2f %10.2f %11.2fx %14.0f %14.0f\n", stores[s].name.c_str(), low.seconds, exact.seconds,
                  exact.seconds / low.seconds, static_cast<double>(low.peak_bytes) / (1 << 20),
                  static_cast<double>(exact.peak_bytes) / (1 << 20));
    }
  }
  return 0;
}

}  // namespace
}  // namespace varnox::bench

int main(int argc, char** argv) {
  using namespace varnox::bench;
  using varnox::WalkRoute;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--make-generated" && argc == 4) return make_generated(argv[2], std::stoull(argv[3]));
  if (mode == "--make-dag" && argc == 4) return make_dag(argv[2], std::stoull(argv[3]));
  if (mode == "--make-real" && argc == 4) return make_real(argv[2], argv[3]);
  if (mode == "--phases" && argc == 4) {
    const std::optional<varnox::EstimatorPrecision> precision = precision_named(argv[3]);
    if (!precision) fail(std::string("unknown precision ") + argv[3]);
    return run_phases(argv[2], *precision);
  }
  if (mode == "--pass" && argc == 5) {
    const std::optional<varnox::EstimatorPrecision> precision = precision_named(argv[3]);
    if (!precision) fail(std::string("unknown precision ") + argv[3]);
    return run_pass(argv[2], *precision,
                    std::string(argv[4]) == "store" ? WalkRoute::Store : WalkRoute::InMemoryWhenPossible);
  }
  return drive(argc, argv);
}
