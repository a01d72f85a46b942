// The record JSON: the writer (through the codec's fresh 128-byte buffer, and
// into a reused buffer) and the three readers, on records shaped like a real
// dump (short type names, a few references with large ids, some values with
// escapes), and on a hand-made typical record.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/store/primary.h"
#include "support/generated_dump.h"

namespace varnox {
namespace {

constexpr size_t RECORDS = 20000;

const std::vector<RawObjectRecord>& records() {
  static const std::vector<RawObjectRecord> generated = bench::generate_dump({.objects = RECORDS, .seed = 7});
  return generated;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> written = [] {
    std::vector<std::string> out;
    for (const RawObjectRecord& record : records()) out.push_back(RecordJsonCodec::encode_raw_object_record(record));
    return out;
  }();
  return written;
}

size_t total_bytes(const std::vector<std::string>& all) {
  size_t total = 0;
  for (const std::string& text : all) total += text.size();
  return total;
}

// Reports bytes and records per second over whole passes of `all`.
void report(benchmark::State& state, const std::vector<std::string>& all) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total_bytes(all)));
}

void BM_WriteEncode(benchmark::State& state) {
  for (auto _ : state) {
    for (const RawObjectRecord& record : records()) {
      std::string out = RecordJsonCodec::encode_raw_object_record(record);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, texts());
}
BENCHMARK(BM_WriteEncode);

void BM_WriteIntoReusedBuffer(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (const RawObjectRecord& record : records()) {
      out.clear();
      raw_object_record_to_json(record, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, texts());
}
BENCHMARK(BM_WriteIntoReusedBuffer);

template <auto Read>
void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : texts()) {
      auto view = Read(text);
      benchmark::DoNotOptimize(view);
    }
  }
  report(state, texts());
}
BENCHMARK_TEMPLATE(BM_Read, raw_object_record_from_json)->Name("BM_ReadRawObjectRecord");
BENCHMARK_TEMPLATE(BM_Read, object_record_no_value_from_json)->Name("BM_ReadObjectRecordNoValue");
BENCHMARK_TEMPLATE(BM_Read, object_summary_from_json)->Name("BM_ReadObjectSummary");

// One typical record over and over: the reader's cost per record without
// cache effects.
const std::vector<std::string>& typical() {
  static const std::vector<std::string> one = {
      R"({"id":140234567891234,"type":"builtins.dict","references":[140234567890000,140234567891111,)"
      R"(94823456712345],"value":"{'key': \"v\\n\"}","size":232,"subtree_size":null})"};
  return one;
}

template <auto Read>
void BM_ReadTypical(benchmark::State& state) {
  const std::string& text = typical().front();
  for (auto _ : state) {
    auto view = Read(text);
    benchmark::DoNotOptimize(view);
  }
  report(state, typical());
}
BENCHMARK_TEMPLATE(BM_ReadTypical, raw_object_record_from_json)->Name("BM_ReadTypicalRawObjectRecord");
BENCHMARK_TEMPLATE(BM_ReadTypical, object_record_no_value_from_json)->Name("BM_ReadTypicalObjectRecordNoValue");
BENCHMARK_TEMPLATE(BM_ReadTypical, object_summary_from_json)->Name("BM_ReadTypicalObjectSummary");

}  // namespace
}  // namespace varnox

BENCHMARK_MAIN();
