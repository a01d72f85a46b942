// The floors for the import: only the LMDB writes an import makes, of records
// that are already parsed and encoded in memory, in one write transaction.
// `bench/import_bench.py` compares `import_lines` against them.
//
//   same    the import's six writes per record, record after record
//   sorted  the same puts, each database's sorted by key and duplicate first
//           (one sort over the whole dump, included in the time)
//   none    nothing: only --jsonl
//
// usage: import_floor_bench [--order same|sorted|none] [--objects N] [--seed S]
//                           [--dump PATH] [--jsonl PATH]
//   --dump reads the records from a file of JSON lines instead of generating
//   them; --jsonl writes the records, one JSON text a line, for the import.
//
// Prints "start" when the records are ready and the writes begin, then
// "floor-ORDER: N records in S s: R records/s, peak P MiB".

#include <algorithm>
#include <bit>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "heap_dump_explorer/codecs.h"
#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/import.h"
#include "heap_dump_explorer/record_json.h"
#include "heap_dump_explorer/tables.h"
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

std::vector<RawObjectRecord> read_dump(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  std::vector<RawObjectRecord> records;
  for (std::string line; std::getline(in, line);) {
    auto record = raw_object_record_from_json(line);
    if (!record) fail(std::string(path) + ": " + record.error().to_string());
    records.push_back(std::move(*record));
  }
  return records;
}

void write_in_order(WriteTransaction& txn, const HeapDumpExplorer& explorer, const std::vector<Encoded>& encoded) {
  for (const Encoded& e : encoded) check(write_encoded_record(txn, explorer, *e.record, e.json), "write");
}

// Every put of the import, gathered per database for the whole dump, sorted
// in LMDB's order of keys and duplicates (stable, so that the last record of
// an id is the last put), then made with the same flags. Duplicates are
// sorted as numbers in the order of their bytes, type keys by their rank.
void write_sorted(WriteTransaction& txn, const HeapDumpExplorer& explorer, const std::vector<Encoded>& encoded) {
  const auto order_of = [](ObjectId id) { return std::byteswap(id); };  // little-endian bytes, bytewise
  std::map<std::string_view, uint32_t> ranks{{ALL_TYPES_KEY, 0}};
  for (const Encoded& e : encoded) ranks.emplace(e.record->type, 0);
  std::vector<std::string_view> names;
  for (auto& [name, rank] : ranks) {
    rank = static_cast<uint32_t>(names.size());
    names.push_back(name);
  }
  const uint32_t all_types = ranks[ALL_TYPES_KEY];

  std::vector<std::pair<ObjectId, const Encoded*>> primary;
  std::vector<std::pair<ObjectId, uint64_t>> referrers;
  std::vector<std::pair<uint32_t, uint64_t>> types;
  std::vector<std::tuple<uint32_t, uint64_t, ObjectId>> sizes;
  primary.reserve(encoded.size());
  types.reserve(2 * encoded.size());
  sizes.reserve(2 * encoded.size());
  for (const Encoded& e : encoded) {
    const RawObjectRecord& r = *e.record;
    primary.emplace_back(r.id, &e);
    for (ObjectId referenced : r.references) referrers.emplace_back(referenced, order_of(r.id));
    for (uint32_t type : {ranks[r.type], all_types}) {
      types.emplace_back(type, order_of(r.id));
      sizes.emplace_back(type, ~r.size, r.id);
    }
  }

  std::stable_sort(primary.begin(), primary.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, e] : primary) {
    const IdCodec::Bytes key = IdCodec::encode(id);
    check(put_bytes(txn, explorer.primary, {key.data(), key.size()}, e->json), "put");
  }
  std::sort(referrers.begin(), referrers.end());
  for (const auto& [referenced, referrer] : referrers) {
    const IdCodec::Bytes key = IdCodec::encode(referenced);
    const IdCodec::Bytes value = IdCodec::encode(order_of(referrer));
    check(put_bytes(txn, explorer.referrers, {key.data(), key.size()}, {value.data(), value.size()}), "put");
  }
  std::sort(types.begin(), types.end());
  for (const auto& [type, id] : types) {
    const IdCodec::Bytes value = IdCodec::encode(order_of(id));
    check(put_bytes(txn, explorer.types, names[type], {value.data(), value.size()}), "put");
  }
  std::sort(sizes.begin(), sizes.end());
  for (const auto& [type, not_size, id] : sizes) {
    const SizeIndexEntryCodec::Bytes value = SizeIndexEntryCodec::encode({.size = ~not_size, .id = id});
    check(put_bytes(txn, explorer.types_size_index, names[type], {value.data(), value.size()}), "put");
  }
}

int run(std::string_view order, std::vector<RawObjectRecord> records, const char* jsonl) {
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
  if (order == "none") return 0;

  TempDir dir;
  const HeapDumpExplorer explorer = open_or_fail(dir.path());
  reset_peak_rss();
  const size_t peak_before = peak_rss_bytes();
  std::printf("start\n");
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  WriteTransaction txn = check(begin_write(explorer.env), "begin");
  if (order == "same") {
    write_in_order(txn, explorer, encoded);
  } else {
    write_sorted(txn, explorer, encoded);
  }
  check(commit(std::move(txn)), "commit");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double peak_mib = static_cast<double>(peak_rss_bytes() - peak_before) / (1 << 20);
  std::printf("floor-%s: %zu records in %.3f s: %.0f records/s, peak %.1f MiB\n", std::string(order).c_str(),
              encoded.size(), seconds, encoded.size() / seconds, peak_mib);
  return 0;
}

}  // namespace
}  // namespace varnox::bench

int main(int argc, char** argv) {
  size_t objects = 1'000'000;
  uint64_t seed = 1;
  const char* dump = nullptr;
  const char* jsonl = nullptr;
  std::string_view order = "same";
  for (int i = 1; i < argc; i += 2) {
    std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value != nullptr && option == "--objects") {
      objects = std::strtoull(value, nullptr, 10);
    } else if (value != nullptr && option == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (value != nullptr && option == "--dump") {
      dump = value;
    } else if (value != nullptr && option == "--jsonl") {
      jsonl = value;
    } else if (value != nullptr && option == "--order" &&
               (std::strcmp(value, "same") == 0 || std::strcmp(value, "sorted") == 0 ||
                std::strcmp(value, "none") == 0)) {
      order = value;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--order same|sorted|none] [--objects N] [--seed S] [--dump PATH] [--jsonl PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<varnox::RawObjectRecord> records =
      dump != nullptr ? varnox::bench::read_dump(dump)
                      : varnox::bench::generate_dump(varnox::bench::DumpShape{.objects = objects, .seed = seed});
  return varnox::bench::run(order, std::move(records), jsonl);
}
