// Generated heap dumps for the benchmarks, shaped like the dump of a real
// Python process: heavy-tailed out-degrees (mean about 2.3, a maximum in the
// thousands), most objects with exactly one referrer, cycles and a few large
// strongly connected components, about 1% `builtins.module` objects that many
// objects refer to, sparse address-like 64-bit ids (a few below 2^32), about
// 200 type names, sizes like `sys.getsizeof` and text values, some of which
// need escapes in JSON. The same shape gives the same records on every run.

#ifndef VARNOX_BENCH_SUPPORT_GENERATED_DUMP_H_
#define VARNOX_BENCH_SUPPORT_GENERATED_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"

namespace varnox::bench {

struct DumpShape {
  size_t objects = 1'000'000;
  uint64_t seed = 1;
};

// The records in dump order (unrelated to id order), without subtree sizes.
std::vector<RawObjectRecord> generate_dump(const DumpShape& shape);

// A random DAG with long references, unlike a heap: every object refers to 2
// or 3 objects with higher ids, drawn uniformly from the whole rest of the
// range (the last objects to fewer, to what is left). No cycles, no shared
// hubs, and reach sets that are large and overlap: the hardest shape for
// exact subtree sizes. Records in id order.
std::vector<RawObjectRecord> generate_long_reference_dag(const DumpShape& shape);

// Writes the records as the import does, in one committed write transaction.
// A failure ends the process with its message: a benchmark cannot go on
// without its store.
void write_dump(const HeapDumpExplorer& explorer, const std::vector<RawObjectRecord>& records);

// Ends the benchmark with `what`: it cannot go on without its store.
[[noreturn]] void fail(const std::string& what);

// The explorer of the store in `dir`, or the end of the benchmark.
HeapDumpExplorer open_or_fail(const std::filesystem::path& dir);

// The process's peak resident set size (VmHWM) so far, in bytes.
size_t peak_rss_bytes();

// Lets the next `peak_rss_bytes` report the peak from now on, where the
// kernel allows it; returns whether it did.
bool reset_peak_rss();

}  // namespace varnox::bench

#endif  // VARNOX_BENCH_SUPPORT_GENERATED_DUMP_H_
