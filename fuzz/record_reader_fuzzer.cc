// Feeds arbitrary bytes to the three record readers.
//
// Beyond memory safety (the text sits in a heap block of exactly its size):
// - every fault is a text the reader can give, at a position inside the text;
// - every record read is valid UTF-8 where it holds text, and reads back the
//   same through every reader once the writer has written it;
// - in the object form the views agree: what RawObjectRecord reads, the other
//   two read as their parts, and what both of them read, RawObjectRecord reads;
// - a view that skips a member another reads finds the same syntax faults,
//   except those a skip may pass over;
// - where the text gives no member that one view reads and another skips, the
//   views fault alike (apart from each view's own name in the fault text);
// - a text taken as canonical is exactly the writer's output for what
//   RawObjectRecord reads from it, every view reads it, and the parts the
//   canonical reader gives back are the record's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "heap_dump_explorer/json/canonical_record.h"
#include "heap_dump_explorer/json/record_json.h"

namespace varnox::fuzz {
namespace {

// The first byte that is not JSON whitespace, or -1.
int first_byte(std::string_view text) {
  const size_t at = text.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? -1 : static_cast<uint8_t>(text[at]);
}

template <typename View>
void check_accepted(const View& view, ViewKind kind, std::string_view text) {
  RawObjectRecord record = as_raw(view);
  const auto detail = [&] { return std::string(view_name(kind)) + " read " + describe(record); };
  check(is_valid_utf8(record.type), "a `type` read that is not UTF-8", text, detail);
  check(!record.value || is_valid_utf8(*record.value), "a `value` read that is not UTF-8", text, detail);
  std::string written;
  raw_object_record_to_json(record, written);
  check_reads_back(written, record, text);
}

template <typename View>
void check_outcome(const Result<View, JsonError>& result, ViewKind kind, std::string_view text) {
  if (result) {
    check_accepted(*result, kind, text);
  } else {
    check_fault(result.error(), kind, text);
  }
}

std::string outcome_text(const auto& result) {
  return result ? "accepted " + describe(as_raw(*result)) : "fault " + describe(result.error());
}

// Both readers fault alike, or both accept.
void check_same_outcome(const auto& a, ViewKind a_kind, const auto& b, ViewKind b_kind, std::string_view text,
                        std::string_view what) {
  const auto detail = [&] {
    return std::string(view_name(a_kind)) + ": " + outcome_text(a) + "\n" + view_name(b_kind) + ": " + outcome_text(b);
  };
  check(a.has_value() == b.has_value(), what, text, detail);
  if (!a) check(without_view_text(a.error()) == without_view_text(b.error()), what, text, detail);
}

void check_views_agree(std::string_view text, const Result<RawObjectRecord, JsonError>& raw,
                       const Result<ObjectRecordNoValue, JsonError>& no_value,
                       const Result<ObjectSummary, JsonError>& summary) {
  const int first = first_byte(text);
  if (first == '[') return;  // the array forms differ in their elements
  const auto detail = [&] {
    return "RawObjectRecord: " + outcome_text(raw) + "\nObjectRecordNoValue: " + outcome_text(no_value) +
           "\nObjectSummary: " + outcome_text(summary);
  };

  if (first != '{') {
    // No record at all: every view refuses the same value.
    check_same_outcome(raw, ViewKind::Raw, no_value, ViewKind::NoValue, text, "views refuse a non-record apart");
    check_same_outcome(raw, ViewKind::Raw, summary, ViewKind::Summary, text, "views refuse a non-record apart");
    return;
  }

  // A view accepts an object only when its required keys are there, spelt
  // out or (only possible for them) escaped as "\u00..".
  if (text.find("\\u00") == std::string_view::npos) {
    const auto spelt = [&](std::string_view key) { return text.find(key) != std::string_view::npos; };
    const bool common = spelt("\"id\"") && spelt("\"type\"") && spelt("\"size\"");
    check(!raw || (common && spelt("\"references\"")), "RawObjectRecord accepts an object without a required key",
          text, detail);
    check(!no_value || (common && spelt("\"references\"")),
          "ObjectRecordNoValue accepts an object without a required key", text, detail);
    check(!summary || common, "ObjectSummary accepts an object without a required key", text, detail);
  }

  // RawObjectRecord reads every member that either other view reads.
  if (raw) {
    check(no_value && *no_value == no_value_view(*raw), "ObjectRecordNoValue differs from RawObjectRecord", text,
          detail);
    check(summary && *summary == summary_view(*raw), "ObjectSummary differs from RawObjectRecord", text, detail);
  }
  // Each member is read by one of the other two, so together they vouch for
  // every member RawObjectRecord reads.
  if (no_value && summary) {
    RawObjectRecord merged = as_raw(*no_value);
    merged.value = summary->value;
    check(raw && *raw == merged, "RawObjectRecord refuses what the other views read", text, detail);
  }

  // A view skips the member it lacks where RawObjectRecord reads it, and a
  // skip is lenient only about UTF-8, surrogates, the range of numbers,
  // kinds, duplicates and (in `references`) the text of a trailing comma: every
  // other syntax fault that RawObjectRecord finds, both other views find too.
  if (!raw && !is_record_fault(raw.error())) {
    const std::string& message = raw.error().message;
    const bool skip_may_pass = message == "invalid unicode code point" ||
                               message == "lone leading surrogate in hex escape" ||
                               message == "unexpected end of hex escape" || message == "number out of range" ||
                               message.starts_with("invalid type: ") || message.starts_with("invalid value: ") ||
                               message.starts_with("duplicate field `");
    if (!skip_may_pass) {
      check(!no_value && no_value.error() == raw.error(), "ObjectRecordNoValue misses a syntax fault", text, detail);
      check((!summary && summary.error() == raw.error()) || (message == "trailing comma" && !summary),
            "ObjectSummary misses a syntax fault", text, detail);
    }
  }

  // Only a key spelt out or written with a "\u00.." escape can name `value`
  // or `references`; without either the views read the same members.
  if (text.find("\\u00") != std::string_view::npos) return;
  if (text.find("value") == std::string_view::npos) {
    check_same_outcome(raw, ViewKind::Raw, no_value, ViewKind::NoValue, text,
                       "RawObjectRecord and ObjectRecordNoValue differ without a `value` member");
  }
  if (text.find("references") == std::string_view::npos) {
    check(!raw, "RawObjectRecord reads a record without `references`", text, detail);
    if (raw.error().message == "missing field `references`") {
      // ObjectSummary does not need it: it looks for `size` next, or has a
      // whole record and faults only on bytes after it.
      const JsonError size_missing{"missing field `size`", raw.error().line, raw.error().column};
      const bool after_record = !summary && summary.error().message == "trailing characters" &&
                                checked_fault_offset(summary.error(), text) > checked_fault_offset(raw.error(), text);
      check(summary || summary.error() == size_missing || after_record,
            "ObjectSummary faults where only `references` is missing", text, detail);
    } else {
      check_same_outcome(raw, ViewKind::Raw, summary, ViewKind::Summary, text,
                         "RawObjectRecord and ObjectSummary differ without a `references` member");
    }
  }
}

void check_canonical(std::string_view text, const Result<RawObjectRecord, JsonError>& raw,
                     const Result<ObjectRecordNoValue, JsonError>& no_value,
                     const Result<ObjectSummary, JsonError>& summary) {
  std::vector<ObjectId> references;
  const std::optional<CanonicalRecordView> view = read_canonical_record(text, references);
  if (!view) return;
  const auto detail = [&] { return "RawObjectRecord: " + outcome_text(raw); };
  check(raw.has_value() && no_value.has_value() && summary.has_value(), "a view refuses a canonical text", text,
        detail);
  if (!raw) return;
  std::string written;
  raw_object_record_to_json(*raw, written);
  check(written == text, "a text taken as canonical is not the writer's output", text, detail);
  const std::string type = view->type_escaped ? unescape_canonical_string(view->type) : std::string(view->type);
  check(view->id == raw->id && view->size == raw->size && type == raw->type && references == raw->references,
        "the canonical reader's parts differ from the record", text, detail);
  RawObjectRecord changed = *raw;
  changed.subtree_size = raw->size;
  std::string expected, spliced;
  raw_object_record_to_json(changed, expected);
  append_with_subtree_size(text, raw->size, spliced);
  check(spliced == expected, "a spliced subtree size differs from the writer's output", text, detail);
}

}  // namespace
}  // namespace varnox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnox;
  using namespace varnox::fuzz;
  const HeapText input(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view text = input.view();

  const auto raw = raw_object_record_from_json(text);
  const auto no_value = object_record_no_value_from_json(text);
  const auto summary = object_summary_from_json(text);
  check_outcome(raw, ViewKind::Raw, text);
  check_outcome(no_value, ViewKind::NoValue, text);
  check_outcome(summary, ViewKind::Summary, text);
  check_views_agree(text, raw, no_value, summary);
  check_canonical(text, raw, no_value, summary);
  return 0;
}
