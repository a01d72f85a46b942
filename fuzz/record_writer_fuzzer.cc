// Derives a record from the fuzz bytes, writes it and reads it back.
//
// The writer's output must be the compact form (checked against a plain
// byte-by-byte rendering of the escaping table), land after whatever the
// buffer held, and read back exactly through all three readers. The same
// record is also laid out by hand in the object form (members shuffled,
// whitespace between tokens, absent optionals left out, an unknown member
// whose value no reader may look into) and in each view's array form.
//
// `type` and `value` are byte strings that are sometimes not UTF-8: a reader
// must then refuse exactly the first of them it reads, with "invalid unicode
// code point" just after its closing quotation mark, and accept otherwise.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "heap_dump_explorer/json/record_json.h"

namespace varnox::fuzz {
namespace {

// Encodes any value below 2^21 the way UTF-8 lays out its bits, surrogates
// and values above U+10FFFF included, so that invalid sequences arise too.
void append_encoded(std::string& out, uint32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((value >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

// A byte string made of pieces, each one a class of bytes the writer or the
// readers treat apart. Only some strings may hold bytes that break UTF-8.
std::string fuzzed_text(FuzzedDataProvider& fdp) {
  const bool may_break_utf8 = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
  std::string out;
  const size_t pieces = fdp.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < pieces && fdp.remaining_bytes() > 0; ++i) {
    switch (fdp.ConsumeIntegralInRange<int>(0, may_break_utf8 ? 8 : 5)) {
      case 0:  // escaped by the writer
        out.push_back(static_cast<char>(fdp.ConsumeIntegralInRange<uint8_t>(0, 0x1F)));
        break;
      case 1: {  // the printable ASCII that matters: quote, backslash, slash, DEL
        static constexpr char SPECIAL[] = {'"', '\\', '/', '\x7f', 'u'};
        out.push_back(SPECIAL[fdp.ConsumeIntegralInRange<size_t>(0, sizeof SPECIAL - 1)]);
        break;
      }
      case 2:  // plain ASCII, a run of it
        out.append(fdp.ConsumeIntegralInRange<size_t>(1, 20),
                   static_cast<char>(fdp.ConsumeIntegralInRange<uint8_t>(0x20, 0x7E)));
        break;
      case 3:
        append_encoded(out, fdp.ConsumeIntegralInRange<uint32_t>(0x80, 0x7FF));
        break;
      case 4: {
        uint32_t value = fdp.ConsumeIntegralInRange<uint32_t>(0x800, 0xFFFF);
        if (!may_break_utf8 && value >= 0xD800 && value <= 0xDFFF) value -= 0x800;
        append_encoded(out, value);
        break;
      }
      case 5:
        append_encoded(out, fdp.ConsumeIntegralInRange<uint32_t>(0x10000, 0x10FFFF));
        break;
      case 6:  // a stray byte: a lone continuation or lead byte
        out.push_back(static_cast<char>(fdp.ConsumeIntegralInRange<uint8_t>(0x80, 0xFF)));
        break;
      case 7:  // beyond U+10FFFF
        append_encoded(out, fdp.ConsumeIntegralInRange<uint32_t>(0x110000, 0x1FFFFF));
        break;
      case 8: {  // an overlong form of an ASCII byte
        const auto byte = fdp.ConsumeIntegralInRange<uint8_t>(0, 0x7F);
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        break;
      }
    }
  }
  return out;
}

// Ids and sizes: anything, around a power of ten (where the digit count
// changes), or small.
uint64_t fuzzed_u64(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return fdp.ConsumeIntegral<uint64_t>();
    case 1: {
      uint64_t power = 1;
      for (int k = fdp.ConsumeIntegralInRange<int>(0, 19); k > 0; --k) power *= 10;
      const auto delta = fdp.ConsumeIntegralInRange<int>(-1, 1);
      return power + static_cast<uint64_t>(static_cast<int64_t>(delta));  // 10^0 - 1 is 0
    }
    default: return fdp.ConsumeIntegralInRange<uint64_t>(0, 300);
  }
}

RawObjectRecord fuzzed_record(FuzzedDataProvider& fdp) {
  RawObjectRecord record;
  record.id = fuzzed_u64(fdp);
  record.size = fuzzed_u64(fdp);
  if (fdp.ConsumeBool()) record.subtree_size = fuzzed_u64(fdp);
  const size_t references = fdp.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < references; ++i) {
    // Duplicates are kept and order matters: repeat the previous id at times.
    const bool repeat = !record.references.empty() && fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
    record.references.push_back(repeat ? record.references.back() : fuzzed_u64(fdp));
  }
  record.type = fuzzed_text(fdp);
  if (fdp.ConsumeBool()) record.value = fuzzed_text(fdp);
  return record;
}

// The writer's escaping table, one byte at a time.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(HEX[byte >> 4]);
          out.push_back(HEX[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

enum class Member : uint8_t { Id, Type, References, Value, Size, SubtreeSize, Unknown };

// A text laid out by hand, with the offsets just after the `type` and the
// `value` strings: where a reader that finds one of them not UTF-8 faults.
struct Layout {
  std::string text;
  std::optional<size_t> type_end;
  std::optional<size_t> value_end;
};

// Lays out records; `fdp` decides the whitespace, or none when it is null.
class Composer {
 public:
  explicit Composer(FuzzedDataProvider* fdp) : fdp_(fdp) {}

  void space(std::string& out) {
    if (fdp_ == nullptr) return;
    static constexpr char WHITESPACE[] = {' ', '\t', '\n', '\r'};
    for (size_t n = fdp_->ConsumeIntegralInRange<size_t>(0, 2); n > 0; --n) {
      out.push_back(WHITESPACE[fdp_->ConsumeIntegralInRange<size_t>(0, 3)]);
    }
  }

  void put_u64(Layout& layout, uint64_t value) {
    space(layout.text);
    layout.text += std::to_string(value);
  }

  void put_optional_u64(Layout& layout, const std::optional<uint64_t>& value) {
    if (value) {
      put_u64(layout, *value);
    } else {
      space(layout.text);
      layout.text += "null";
    }
  }

  void put_type(Layout& layout, const RawObjectRecord& record) {
    space(layout.text);
    append_json_string(layout.text, record.type);
    layout.type_end = layout.text.size();
  }

  void put_value(Layout& layout, const RawObjectRecord& record) {
    space(layout.text);
    if (record.value) {
      append_json_string(layout.text, *record.value);
      layout.value_end = layout.text.size();
    } else {
      layout.text += "null";
    }
  }

  void put_references(Layout& layout, const RawObjectRecord& record) {
    space(layout.text);
    layout.text.push_back('[');
    for (size_t i = 0; i < record.references.size(); ++i) {
      if (i != 0) {
        space(layout.text);
        layout.text.push_back(',');
      }
      put_u64(layout, record.references[i]);
    }
    space(layout.text);
    layout.text.push_back(']');
  }

  // The value of a member that names no field: readers skip it without
  // reading its strings as text or its numbers as doubles.
  void put_unknown_value(Layout& layout, const RawObjectRecord& record) {
    space(layout.text);
    switch (fdp_ ? fdp_->ConsumeIntegralInRange<int>(0, 3) : 0) {
      case 0:  // the record's texts, UTF-8 or not
        append_json_string(layout.text, record.type + (record.value ? *record.value : ""));
        break;
      case 1: {
        const size_t depth = fdp_->ConsumeIntegralInRange<size_t>(1, 300);
        layout.text.append(depth, '[');
        layout.text.append(depth, ']');
        break;
      }
      case 2:
        layout.text += "[1e999,-0.0e-99999,18446744073709551616,-9223372036854775809]";
        break;
      default:
        layout.text += "{\"id\":[true,false,null],\"value\":{\"references\":\"\\ud800\"}}";
        break;
    }
  }

  void put_member(Layout& layout, const RawObjectRecord& record, Member member) {
    static constexpr std::string_view KEYS[] = {"id", "type", "references", "value", "size", "subtree_size",
                                                "unknown"};
    space(layout.text);
    layout.text += '"';
    layout.text += KEYS[static_cast<size_t>(member)];
    layout.text += '"';
    space(layout.text);
    layout.text += ':';
    switch (member) {
      case Member::Id: put_u64(layout, record.id); break;
      case Member::Type: put_type(layout, record); break;
      case Member::References: put_references(layout, record); break;
      case Member::Value: put_value(layout, record); break;
      case Member::Size: put_u64(layout, record.size); break;
      case Member::SubtreeSize: put_optional_u64(layout, record.subtree_size); break;
      case Member::Unknown: put_unknown_value(layout, record); break;
    }
  }

  Layout object_form(const RawObjectRecord& record, const std::vector<Member>& members) {
    Layout layout;
    space(layout.text);
    layout.text += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i != 0) {
        space(layout.text);
        layout.text += ',';
      }
      put_member(layout, record, members[i]);
    }
    space(layout.text);
    layout.text += '}';
    space(layout.text);
    return layout;
  }

  // The elements of `view` in declaration order.
  Layout array_form(const RawObjectRecord& record, ViewKind view) {
    Layout layout;
    space(layout.text);
    layout.text += '[';
    put_u64(layout, record.id);
    layout.text += ',';
    put_type(layout, record);
    layout.text += ',';
    if (view != ViewKind::Summary) {
      put_references(layout, record);
      layout.text += ',';
    }
    if (view != ViewKind::NoValue) {
      put_value(layout, record);
      layout.text += ',';
    }
    put_u64(layout, record.size);
    layout.text += ',';
    put_optional_u64(layout, record.subtree_size);
    space(layout.text);
    layout.text += ']';
    space(layout.text);
    return layout;
  }

 private:
  FuzzedDataProvider* fdp_;
};

// Where a view's reader must fault on `layout`: after the first of the texts
// it reads that is not UTF-8 (`value` is skipped by ObjectRecordNoValue).
std::optional<size_t> expected_fault(const Layout& layout, const RawObjectRecord& record, ViewKind view) {
  std::optional<size_t> fault;
  if (!is_valid_utf8(record.type)) fault = layout.type_end;
  if (view != ViewKind::NoValue && record.value && !is_valid_utf8(*record.value) && layout.value_end) {
    fault = fault ? std::min(*fault, *layout.value_end) : layout.value_end;
  }
  return fault;
}

template <typename View>
void check_read(const Result<View, JsonError>& result, const View& expected, ViewKind view,
                const Layout& layout, const RawObjectRecord& record, std::string_view what) {
  const auto detail = [&] {
    return std::string(view_name(view)) + " reading " + std::string(what) + ": \"" + escaped(layout.text) +
           "\"\nrecord: " + describe(record) + "\nresult: " +
           (result ? "accepted " + describe(as_raw(*result)) : "fault " + describe(result.error()));
  };
  const std::optional<size_t> fault = expected_fault(layout, record, view);
  if (!fault) {
    check(result.has_value(), "a reader refuses a valid record", layout.text, detail);
    check(*result == expected, "a reader reads a record differently", layout.text, detail);
    return;
  }
  check(!result.has_value(), "a reader accepts a text that is not UTF-8", layout.text, detail);
  check_fault(result.error(), view, layout.text);
  const size_t offset = checked_fault_offset(result.error(), layout.text);
  check(result.error().message == "invalid unicode code point" && offset == *fault,
        "a reader refuses a text that is not UTF-8 with the wrong fault", layout.text, [&] {
          return detail() + "\nexpected: \"invalid unicode code point\" at offset " + std::to_string(*fault) +
                 ", got offset " + std::to_string(offset);
        });
}

void check_all_readers(const Layout& layout, const RawObjectRecord& record, std::string_view what) {
  const HeapText text(layout.text);
  check_read(raw_object_record_from_json(text.view()), record, ViewKind::Raw, layout, record, what);
  check_read(object_record_no_value_from_json(text.view()), no_value_view(record), ViewKind::NoValue, layout, record,
             what);
  check_read(object_summary_from_json(text.view()), summary_view(record), ViewKind::Summary, layout, record, what);
}

void check_compact_form(const RawObjectRecord& record, std::string_view prefix) {
  static const std::vector<Member> DECLARATION_ORDER = {Member::Id,    Member::Type, Member::References,
                                                        Member::Value, Member::Size, Member::SubtreeSize};
  Composer compact(nullptr);
  const Layout expected = compact.object_form(record, DECLARATION_ORDER);
  std::string out(prefix);
  raw_object_record_to_json(record, out);
  const auto detail = [&] {
    return "record: " + describe(record) + "\nexpected: \"" + escaped(expected.text) + "\"\nwritten:  \"" +
           escaped(out) + "\"";
  };
  check(out.size() >= prefix.size() && std::string_view(out).substr(0, prefix.size()) == prefix,
        "the writer changes what the buffer held", out, detail);
  check(std::string_view(out).substr(prefix.size()) == expected.text, "the writer's text", out, detail);
  check_all_readers(expected, record, "the written text");
}

void check_object_form(FuzzedDataProvider& fdp, const RawObjectRecord& record) {
  std::vector<Member> members = {Member::Id, Member::Type, Member::References, Member::Size};
  // Absent optionals may be left out or given as null.
  if (record.value || fdp.ConsumeBool()) members.push_back(Member::Value);
  if (record.subtree_size || fdp.ConsumeBool()) members.push_back(Member::SubtreeSize);
  for (size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 2); n > 0; --n) members.push_back(Member::Unknown);
  for (size_t i = members.size() - 1; i > 0; --i) {
    std::swap(members[i], members[fdp.ConsumeIntegralInRange<size_t>(0, i)]);
  }
  Composer composer(&fdp);
  check_all_readers(composer.object_form(record, members), record, "a shuffled object form");
}

void check_array_forms(FuzzedDataProvider& fdp, const RawObjectRecord& record) {
  Composer composer(&fdp);
  {
    const Layout layout = composer.array_form(record, ViewKind::Raw);
    const HeapText text(layout.text);
    check_read(raw_object_record_from_json(text.view()), record, ViewKind::Raw, layout, record, "its array form");
  }
  {
    const Layout layout = composer.array_form(record, ViewKind::NoValue);
    const HeapText text(layout.text);
    check_read(object_record_no_value_from_json(text.view()), no_value_view(record), ViewKind::NoValue, layout,
               record, "its array form");
  }
  {
    const Layout layout = composer.array_form(record, ViewKind::Summary);
    const HeapText text(layout.text);
    check_read(object_summary_from_json(text.view()), summary_view(record), ViewKind::Summary, layout, record,
               "its array form");
  }
}

}  // namespace
}  // namespace varnox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnox::fuzz;
  FuzzedDataProvider fdp(data, size);
  const varnox::RawObjectRecord record = fuzzed_record(fdp);
  const std::string prefix = fdp.ConsumeBool() ? fdp.ConsumeRandomLengthString(200) : std::string();
  check_compact_form(record, prefix);
  check_object_form(fdp, record);
  check_array_forms(fdp, record);
  return 0;
}
