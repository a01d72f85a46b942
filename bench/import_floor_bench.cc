// The floor for the import: only the LMDB writes an import makes, of records
// that are already parsed and encoded in memory, in one write transaction.
// `bench/import_bench.py` compares `import_lines` against it.
//
// usage: import_floor_bench [--objects N] [--seed S] [--jsonl PATH]
//   --jsonl also writes the records, one JSON text a line, for the import.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/import.h"
#include "heap_dump_explorer/record_json.h"
#include "heap_dump_explorer/transaction.h"
#include "support/generated_dump.h"
#include "support/temp_dir.h"

namespace varnox::bench {
namespace {

using varnox::testing::TempDir;

template <typename T>
T check(StoreResult<T> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Encoded {
  std::string json;
  const RawObjectRecord* record;
};

int run(size_t objects, uint64_t seed, const char* jsonl) {
  std::vector<RawObjectRecord> records = generate_dump(DumpShape{.objects = objects, .seed = seed});
  std::vector<Encoded> encoded;
  encoded.reserve(records.size());
  for (const RawObjectRecord& r : records) {
    Encoded e{{}, &r};
    raw_object_record_to_json(r, e.json);
    encoded.push_back(std::move(e));
  }
  if (jsonl != nullptr) {
    std::ofstream out(jsonl, std::ios::binary);
    for (const Encoded& e : encoded) out << e.json << '\n';
    if (!out) fail(std::string("cannot write ") + jsonl);
  }

  TempDir dir;
  const HeapDumpExplorer explorer = open_or_fail(dir.path());
  const auto started = std::chrono::steady_clock::now();
  WriteTransaction txn = check(begin_write(explorer.env), "begin");
  for (const Encoded& e : encoded) check(write_encoded_record(txn, explorer, *e.record, e.json), "write");
  check(commit(std::move(txn)), "commit");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("floor: %zu records in %.3f s: %.0f records/s\n", encoded.size(), seconds, encoded.size() / seconds);
  return 0;
}

}  // namespace
}  // namespace varnox::bench

int main(int argc, char** argv) {
  size_t objects = 1'000'000;
  uint64_t seed = 1;
  const char* jsonl = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--objects") == 0) {
      objects = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--jsonl") == 0) {
      jsonl = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--objects N] [--seed S] [--jsonl PATH]\n", argv[0]);
      return 2;
    }
  }
  return varnox::bench::run(objects, seed, jsonl);
}
