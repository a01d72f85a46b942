/*
 * Decides whether a reader's fault or accepted record is one the record JSON readers could
 * legitimately produce. It does this by rebuilding, from per-view text tables and number-format
 * rules, every fault message each of the three views can give, then checking where the fault sits
 * in the text and how it is displayed. Each `check` that fails goes through `fail`, which prints
 * the texts and aborts. Beside these checks sit byte escaping for display, a strict UTF-8 test,
 * conversions between a RawObjectRecord and its two views, and a read-back check that runs one
 * written text through all three readers.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "heap_dump_explorer/json/record_json.h"

namespace varnox::fuzz {
namespace {

// The fault texts that carry no value of the text.
constexpr std::string_view SYNTAX_TEXTS[] = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected value",
    "expected ident",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "invalid unicode code point",
};

// The texts the message matcher compares against for one view; `elements` is how many entries of
// `fields` the view has (6 or 5), and `required` holds the keys the object form needs, of which
// ObjectSummary uses only the first 3.
struct ViewTexts {
  std::string_view expected;     // the expected-kind text of a refused record
  std::string_view with_length;  // the array-length text
  size_t elements;
  std::string_view fields[6];    // JSON keys, declaration order
  std::string_view required[4];  // the keys the object form must give
};

// The tables are built once on first use; an enum value outside the three cases aborts instead of
// returning a table.
const ViewTexts& texts_of(ViewKind view) {
  static const ViewTexts RAW = {"struct RawObjectRecord",
                                "struct RawObjectRecord with 6 elements",
                                6,
                                {"id", "type", "references", "value", "size", "subtree_size"},
                                {"id", "type", "references", "size"}};
  static const ViewTexts NO_VALUE = {"struct ObjectRecordNoValue",
                                     "struct ObjectRecordNoValue with 5 elements",
                                     5,
                                     {"id", "type", "references", "size", "subtree_size"},
                                     {"id", "type", "references", "size"}};
  static const ViewTexts SUMMARY = {"struct ObjectSummary",
                                    "struct ObjectSummary with 5 elements",
                                    5,
                                    {"id", "type", "value", "size", "subtree_size"},
                                    {"id", "type", "size"}};
  switch (view) {
    case ViewKind::Raw: return RAW;
    case ViewKind::NoValue: return NO_VALUE;
    case ViewKind::Summary: return SUMMARY;
  }
  std::abort();
}

bool contains(const std::string_view* begin, const std::string_view* end, std::string_view text) {
  return std::find(begin, end, text) != end;
}

// The text between `prefix` and `suffix`, when `text` has both.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  // The size test keeps prefix and suffix from overlapping: for "integer `" with prefix "integer
  // `" and suffix "`", both match but 9 < 9 + 1, so there is no text between them.
  if (!text.starts_with(prefix) || text.size() < prefix.size() + suffix.size() || !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

bool all_digits(std::string_view text) {
  // An empty text is not a number, so "invalid length , expected ..." and the like are refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits without a leading zero (a lone "0" aside) whose value fits
// `limit`, itself given in decimal.
bool decimal_within(std::string_view digits, std::string_view limit) {
  if (!all_digits(digits) || (digits.size() > 1 && digits[0] == '0')) return false;
  // With no leading zeros, comparing equal-length digit strings as text is the same as comparing
  // their values, so "18446744073709551616" fails against the u64 limit.
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// An integer of the reader: a u64, or a negative i64 ("-0" is a double).
bool is_integer_text(std::string_view text) {
  // The negative limit is 2^63, the magnitude of the smallest i64; "-0" goes to the floating-point
  // form instead.
  if (text.starts_with('-')) return text != "-0" && decimal_within(text.substr(1), "9223372036854775808");
  return decimal_within(text, "18446744073709551615");
}

// The significant digits and the decimal exponent of the first of them.
struct Decimal {
  // The digits start at the first nonzero digit and drop trailing zeros; they are empty for a
  // zero.
  std::string digits;
  int exponent = 0;
};

// `text` is digits with at most one '.' and an optional exponent `e[+-]n`.
Decimal decimal_of(std::string_view text) {
  // Trace "0.0120": the point is seen after 1 digit (point = 1), the first nonzero digit is at
  // index 2, the digits are "120" trimmed to "12", and the exponent is 1 - 2 - 1 = -2, which is
  // 1.2e-2. The index counts digits only, never the '.'.
  Decimal out;
  int point = -1;
  int exponent = 0;
  const size_t e = text.find('e');
  if (e != std::string_view::npos) {
    std::string_view tail = text.substr(e + 1);
    if (tail.starts_with('+')) tail.remove_prefix(1);
    // If the exponent does not parse, `from_chars` leaves `exponent` at 0.
    std::from_chars(tail.data(), tail.data() + tail.size(), exponent);
    text = text.substr(0, e);
  }
  int first = -1;
  int index = 0;
  for (char c : text) {
    if (c == '.') {
      point = index;
      continue;
    }
    if (first < 0 && c != '0') first = index;
    if (first >= 0) out.digits.push_back(c);
    ++index;
  }
  // Without a '.', the point lies after the last digit, so the text is read as an integer.
  if (point < 0) point = index;
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  out.exponent = first < 0 ? 0 : point - first - 1 + exponent;
  return out;
}

// "floating point" texts: the fewest digits that read back as the same
// double, plain while the exponent of the first significant digit lies in
// [-5, 15] and scientific otherwise.
bool is_double_text(std::string_view text) {
  std::string_view magnitude = text;
  if (magnitude.starts_with('-')) magnitude.remove_prefix(1);
  // Zero is only ever "0.0" or "-0.0": `decimal_of` gives it no digits, and the check below would
  // refuse it.
  if (magnitude == "0.0") return true;
  const size_t e = magnitude.find('e');
  const std::string_view mantissa = magnitude.substr(0, e);
  const size_t point = mantissa.find('.');
  const bool digits_ok = point == std::string_view::npos
                             ? all_digits(mantissa)
                             : all_digits(mantissa.substr(0, point)) && all_digits(mantissa.substr(point + 1));
  if (!digits_ok) return false;
  const Decimal decimal = decimal_of(magnitude);
  if (decimal.digits.empty()) return false;
  if (e == std::string_view::npos) {
    // Plain: a point with digits on both sides, no superfluous zeros.
    if (point == std::string_view::npos || decimal.exponent < -5 || decimal.exponent > 15) return false;
    // A leading zero is allowed only as the lone digit before the point: "0.5" passes but "01.5"
    // does not.
    if (point > 1 && mantissa[0] == '0') return false;
    // A trailing zero survives only as the single digit after the point, as in "10.0" (size 4 =
    // point 2 + 2); "1.50" is refused.
    if (mantissa.ends_with('0') && mantissa.size() != point + 2) return false;
  } else {
    // Scientific: one digit before the point, "e", a sign, no leading zero.
    if (mantissa.empty() || mantissa[0] == '0' || (point != std::string_view::npos && point != 1)) return false;
    if (point != std::string_view::npos && mantissa.ends_with('0')) return false;
    const std::string_view exponent = magnitude.substr(e + 1);
    // The exponent must carry a sign and at most three digits without a leading zero: "1e+16"
    // passes, "1e16" and "1e+016" do not.
    if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-') || !decimal_within(exponent.substr(1), "999")) {
      return false;
    }
    // An exponent of zero, or one in the plain range [-5, 15], means the plain form should have
    // been written instead.
    if (exponent.substr(1) == "0" || (decimal.exponent >= -5 && decimal.exponent <= 15)) return false;
  }
  // Reads back as a finite double, with no more digits than the shortest
  // form of that double has.
  const std::string copy(magnitude);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;
  char shortest[40];
  // `to_chars` with only a format and no precision writes the shortest text that reads back as the
  // same double. The digit counts are compared below: "0.1000000000000000055" reads as 0.1, whose
  // shortest form "1e-01" has 1 digit, so it is refused.
  const auto result = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
  if (result.ec != std::errc()) return false;
  return decimal_of(std::string_view(shortest, result.ptr - shortest)).digits.size() == decimal.digits.size();
}

// The kind text of a value found in the wrong place, for the expected text.
bool is_kind_text(std::string_view kind, std::string_view expected) {
  // `null` and booleans are wrong in every place the readers check. The size test on strings is
  // the 8 bytes of `string "` plus the closing quote.
  if (kind == "null" || kind == "boolean `true`" || kind == "boolean `false`") return true;
  // A record is itself an array or an object, and `references` an array.
  if (kind == "sequence") return expected == "u64" || expected == "a string";
  if (kind == "map") return expected == "u64" || expected == "a string" || expected == "a sequence";
  if (auto number = between(kind, "integer `", "`")) {
    // A u64 field takes every unsigned integer and refuses a negative one as
    // "invalid value".
    return expected != "u64" && is_integer_text(*number);
  }
  if (auto number = between(kind, "floating point `", "`")) return is_double_text(*number);
  if (kind.starts_with("string \"") && kind.size() >= 9 && kind.ends_with('"')) return expected != "a string";
  return false;
}

bool is_field_key(std::string_view key, const std::string_view* begin, const std::string_view* end) {
  return contains(begin, end, key);
}

// Whether `message` is a text the reader of `view` can give.
bool is_known_message(std::string_view message, ViewKind view) {
  const ViewTexts& texts = texts_of(view);
  if (contains(std::begin(SYNTAX_TEXTS), std::end(SYNTAX_TEXTS), message)) return true;
  if (message.starts_with("invalid type: ")) {
    // `rfind` is used because the kind text can quote a string value that itself holds ", expected
    // ". The 14 and 11 are the lengths of "invalid type: " and ", expected ".
    const size_t split = message.rfind(", expected ");
    if (split == std::string_view::npos || split < 14) return false;
    const std::string_view kind = message.substr(14, split - 14);
    const std::string_view expected = message.substr(split + 11);
    if (expected != "u64" && expected != "a string" && expected != "a sequence" && expected != texts.expected) {
      return false;
    }
    return is_kind_text(kind, expected);
  }
  if (auto number = between(message, "invalid value: integer `-", "`, expected u64")) {
    // This is the "invalid value" text for a negative integer in a u64 field; its magnitude
    // follows the same rule as `is_integer_text`.
    return *number != "0" && decimal_within(*number, "9223372036854775808");
  }
  if (auto key = between(message, "missing field `", "`")) {
    // ObjectSummary requires 3 keys (id, type, size); the other two views also require
    // `references`.
    return is_field_key(*key, std::begin(texts.required), std::begin(texts.required) + (view == ViewKind::Summary ? 3 : 4));
  }
  if (auto key = between(message, "duplicate field `", "`")) {
    // Only keys the view actually declares can be reported as duplicates.
    return is_field_key(*key, std::begin(texts.fields), std::begin(texts.fields) + texts.elements);
  }
  if (auto count = between(message, "invalid length ", std::string(", expected ") + std::string(texts.with_length))) {
    // Only a single digit below the element count is accepted: for RawObjectRecord, lengths 0 to 5
    // match, while 6 would be a complete record.
    return all_digits(*count) && count->size() == 1 && static_cast<size_t>((*count)[0] - '0') < texts.elements;
  }
  return false;
}

std::string describe_optional(const std::optional<std::string>& text) {
  return text ? "\"" + escaped(*text) + "\"" : "none";
}

}  // namespace

// For empty input the block has zero bytes and nothing is copied, so the view has size 0 and any
// read from it is past the end.
HeapText::HeapText(std::string_view bytes) : data_(new char[bytes.size()]), size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

const char* view_name(ViewKind kind) {
  switch (kind) {
    case ViewKind::Raw: return "RawObjectRecord";
    case ViewKind::NoValue: return "ObjectRecordNoValue";
    case ViewKind::Summary: return "ObjectSummary";
  }
  return "?";
}

void fail(std::string_view what, std::string_view input, const std::string& detail) {
  // `%.*s` is used because a `string_view` need not be NUL-terminated.
  std::fprintf(stderr, "\n==== record JSON check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  const std::string shown = escaped(input);
  std::fprintf(stderr, "input (%zu bytes): \"%s\"\n", input.size(), shown.c_str());
  std::fflush(stderr);
  std::abort();
}

// `limit` counts input bytes, not output bytes. Any other byte outside printable ASCII becomes two
// lowercase hex digits: 0xC3 becomes "\xc3".
std::string escaped(std::string_view bytes, size_t limit) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out.push_back(static_cast<char>(byte));
        } else {
          out += "\\x";
          out.push_back(HEX[byte >> 4]);
          out.push_back(HEX[byte & 0xF]);
        }
    }
  }
  // The "..." marks a cut only when bytes beyond `limit` were dropped.
  if (bytes.size() > limit) out += "...";
  return out;
}

// A lead byte fixes the width and the smallest code point that width may encode. C0 80 decodes to
// 0, below 0x80, so it is refused as overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80
// gives 0x110000, above the maximum. Continuation bytes and 0xF8 and above are never valid lead
// bytes.
bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto first = static_cast<uint8_t>(bytes[i]);
    if (first < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint32_t code_point;
    uint32_t minimum;
    if ((first & 0xE0) == 0xC0) {
      width = 2, code_point = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
      width = 3, code_point = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
      width = 4, code_point = first & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read.
    if (bytes.size() - i < width) return false;
    for (size_t k = 1; k < width; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    i += width;
  }
  return true;
}

size_t checked_fault_offset(const JsonError& error, std::string_view text) {
  // The description is built only when a check fails.
  const auto where = [&] { return describe(error); };
  check(error.line >= 1, "fault line below 1", text, where);
  // Walk to the start of the fault's line.
  size_t line_start = 0;
  for (uint64_t line = 1; line < error.line; ++line) {
    const size_t feed = text.find('\n', line_start);
    check(feed != std::string_view::npos, "fault line beyond the last line of the text", text, where);
    line_start = feed + 1;
  }
  const size_t feed = text.find('\n', line_start);
  const size_t line_length = (feed == std::string_view::npos ? text.size() : feed) - line_start;
  check(error.column <= line_length, "fault column beyond the end of its line", text, where);
  const size_t offset = line_start + error.column;
  check(offset <= text.size(), "fault offset beyond the text", text, where);
  return offset;
}

void check_fault(const JsonError& error, ViewKind view, std::string_view text) {
  const auto where = [&] { return std::string(view_name(view)) + ": " + describe(error); };
  check(is_known_message(error.message, view), "a fault text the reader cannot give", text, where);
  const size_t offset = checked_fault_offset(error, text);
  // Only an empty text faults before its first byte; the end of the text is
  // where every "EOF" fault stands.
  check(offset > 0 || text.empty(), "fault before the first byte", text, where);
  if (error.message.starts_with("EOF while parsing")) check(offset == text.size(), "EOF fault before the end", text, where);
  const std::string display = error.to_string();
  const std::string suffix = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  // The shown form must be exactly the message followed by " at line N column M".
  check(display == error.message + suffix, "display text", text, [&] { return display; });
}

bool is_record_fault(const JsonError& error) {
  return error.message.starts_with("missing field `") || error.message.starts_with("invalid length ");
}

// Only "invalid type" messages are rewritten. Length faults end in "with N elements", not in the
// expected text, so they keep their view's name.
JsonError without_view_text(JsonError error) {
  for (ViewKind view : {ViewKind::Raw, ViewKind::NoValue, ViewKind::Summary}) {
    const std::string_view expected = texts_of(view).expected;
    if (error.message.ends_with(expected) && error.message.starts_with("invalid type: ")) {
      error.message.replace(error.message.size() - expected.size(), expected.size(), "struct VIEW");
    }
  }
  return error;
}

std::string describe(const JsonError& error) {
  return "\"" + escaped(error.message) + "\" at line " + std::to_string(error.line) + " column " +
         std::to_string(error.column);
}

std::string describe(const RawObjectRecord& record) {
  std::string out = "{id " + std::to_string(record.id) + ", type \"" + escaped(record.type) + "\", references [";
  // References are joined with commas and no spaces.
  for (size_t i = 0; i < record.references.size(); ++i) out += (i ? "," : "") + std::to_string(record.references[i]);
  out += "], value " + describe_optional(record.value) + ", size " + std::to_string(record.size) + ", subtree_size " +
         (record.subtree_size ? std::to_string(*record.subtree_size) : "none") + "}";
  return out;
}

// The copy is the identity, so all three views can be passed generically to
// `describe(as_raw(...))`.
RawObjectRecord as_raw(const RawObjectRecord& view) { return view; }

// `value` is left empty because this view has none.
RawObjectRecord as_raw(const ObjectRecordNoValue& view) {
  return {.id = view.id, .type = view.type, .references = view.references, .size = view.size,
          .subtree_size = view.subtree_size};
}

// `references` is left empty because this view has none.
RawObjectRecord as_raw(const ObjectSummary& view) {
  return {.id = view.id, .type = view.type, .value = view.value, .size = view.size, .subtree_size = view.subtree_size};
}

ObjectRecordNoValue no_value_view(const RawObjectRecord& record) {
  return {.id = record.id, .type = record.type, .references = record.references, .size = record.size,
          .subtree_size = record.subtree_size};
}

ObjectSummary summary_view(const RawObjectRecord& record) {
  return {.id = record.id, .type = record.type, .value = record.value, .size = record.size,
          .subtree_size = record.subtree_size};
}

// `text` is what gets read; `input` is the original fuzz input, shown if a check fails. The
// HeapText copy lets AddressSanitizer catch a read one byte past the end.
void check_reads_back(std::string_view text, const RawObjectRecord& expected, std::string_view input) {
  const HeapText copy(text);
  // What a reader gave, beside what it should have read.
  const auto detail = [&](const auto& result) {
    return [&] {
      return "text: \"" + escaped(text) + "\"\nexpected: " + describe(expected) + "\n" +
             (result ? "read: " + describe(as_raw(*result)) : "fault: " + describe(result.error()));
    };
  };
  const auto raw = raw_object_record_from_json(copy.view());
  check(raw && *raw == expected, "RawObjectRecord does not read a written record back", input, detail(raw));
  const auto no_value = object_record_no_value_from_json(copy.view());
  check(no_value && *no_value == no_value_view(expected), "ObjectRecordNoValue does not read a written record back",
        input, detail(no_value));
  const auto summary = object_summary_from_json(copy.view());
  check(summary && *summary == summary_view(expected), "ObjectSummary does not read a written record back", input,
        detail(summary));
}

}  // namespace varnox::fuzz
