/*
 * Writes a RawObjectRecord as compact JSON and reads three record views back from JSON. The writer
 * first counts the exact output length, then fills that space in one pass, copying string runs
 * whole and escaping only the bytes that need it. Reading goes through RecordReader, a template
 * over the view type. ViewTraits supplies the view's fields in declaration order and its fault
 * texts. RecordReader drives a json::Reader over either an object or an array, keeps a bit mask of
 * the fields already given, and turns the reader's recorded fault into the returned JsonError.
 */
#include "heap_dump_explorer/json/record_json.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/json/reader.h"
#include "heap_dump_explorer/json/scan.h"

namespace varnox {
namespace {

// ---- Writer --------------------------------------------------------------

// Two decimal digits for every value below 100, for writing numbers two
// digits at a time.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value` ("0" has one).
size_t decimal_digits(uint64_t value) {
  // Entry i holds 10^i for i from 0 to 19; 10^19 still fits in 64 bits, so every guess below has
  // an entry.
  static constexpr std::array<uint64_t, 20> POWERS = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (uint64_t& p : powers) {
      p = power;
      power *= 10;  // wraps once, after 10^19, unused
    }
    return powers;
  }();
  // OR-ing in 1 keeps the argument of __builtin_clzll nonzero and never changes the digit count,
  // because value + 1 of a power of ten has the same number of digits. Zero becomes 1 and so
  // counts as one digit.
  const uint64_t x = value | 1;
  // floor(log10(2) * bit width) is the digit count or one less.
  const int guess = ((64 - __builtin_clzll(x)) * 1233) >> 12;
  // 1233/4096 approximates log10(2). For 1000 the bit width is 10, so the guess is 12330 >> 12 =
  // 3, and 1001 >= 10^3 gives 4. For 999 the guess is also 3, but 999 < 1000 gives 3. At 64 bits
  // the guess is 19, the last index.
  return static_cast<size_t>(guess + (x >= POWERS[guess] ? 1 : 0));
}

// Writes the `digits` digits of `value` at `out`, two at a time from the end.
char* write_u64(char* out, uint64_t value, size_t digits) {
  // `digits` must equal decimal_digits(value): too small writes before `out`, too large leaves
  // leading bytes unwritten. For 1234, "34" goes at out+2, then "12" at out.
  char* p = out + digits;
  while (value >= 100) {
    const size_t pair = static_cast<size_t>(value % 100) * 2;
    value /= 100;
    p -= 2;
    std::memcpy(p, DIGIT_PAIRS + pair, 2);
  }
  if (value >= 10) {
    std::memcpy(p - 2, DIGIT_PAIRS + value * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return out + digits;
}

char* write_u64(char* out, uint64_t value) { return write_u64(out, value, decimal_digits(value)); }

// Copies only the bytes of `text` and writes no terminator.
char* write_literal(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// For the `\u00xx` escapes of control bytes without a one-letter form.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Bytes the escaped form of `text` adds to its length.
size_t escape_growth(std::string_view text) {
  size_t growth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = json::find_string_special(p, end)) != end) {
    const auto byte = static_cast<uint8_t>(*p++);
    const bool short_form = byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' ||
                            byte == '\f' || byte == '\r';
    growth += short_form ? 1 : 5;
  }
  return growth;
}

// Writes `text` as a JSON string; runs without escapes are copied whole.
char* write_string(char* out, std::string_view text) {
  *out++ = '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    // `stop` is the next byte needing an escape, or `end`; the run before it is copied unchanged,
    // and an empty run copies nothing.
    const char* stop = json::find_string_special(p, end);
    std::memcpy(out, p, static_cast<size_t>(stop - p));
    out += stop - p;
    if (stop == end) break;
    const auto byte = static_cast<uint8_t>(*stop);
    *out++ = '\\';
    switch (byte) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default:
        out = write_literal(out, "u00");
        *out++ = HEX_DIGITS[byte >> 4];
        *out++ = HEX_DIGITS[byte & 0xF];
    }
    // Resumes the scan just past the escaped byte.
    p = stop + 1;
  }
  *out++ = '"';
  return out;
}

// ---- Readers -------------------------------------------------------------

// The fields of the record format, in declaration order.
enum class Field : uint8_t { Id, Type, References, Value, Size, SubtreeSize };

// Indexed by Field's numeric value, so the order must match the enum; take_likely_key and the
// fault texts rely on that.
constexpr std::string_view FIELD_KEYS[] = {"id", "type", "references", "value", "size", "subtree_size"};

// The six fields fit in one uint8_t mask.
constexpr uint8_t bit(Field field) { return static_cast<uint8_t>(1u << static_cast<unsigned>(field)); }

// The field a key names, by its unescaped bytes; none for any other key.
std::optional<Field> field_named(std::string_view key) {
  // The switch on length limits each key to at most two comparisons. A key spelled with escapes
  // matches too, since read_key hands over the unescaped bytes.
  switch (key.size()) {
    case 2:
      if (key == "id") return Field::Id;
      break;
    case 4:
      if (key == "type") return Field::Type;
      if (key == "size") return Field::Size;
      break;
    case 5:
      if (key == "value") return Field::Value;
      break;
    case 10:
      if (key == "references") return Field::References;
      break;
    case 12:
      if (key == "subtree_size") return Field::SubtreeSize;
      break;
  }
  return std::nullopt;
}

// Per view: FIELDS gives the array-form order and the missing-field check order. EXPECTED feeds
// refuse_value, and WITH_LENGTH feeds the invalid-length fault; its count equals the size of
// FIELDS.
template <typename View>
struct ViewTraits;

template <>
struct ViewTraits<RawObjectRecord> {
  static constexpr Field FIELDS[] = {Field::Id,    Field::Type, Field::References,
                                     Field::Value, Field::Size, Field::SubtreeSize};
  static constexpr std::string_view EXPECTED = "struct RawObjectRecord";
  static constexpr std::string_view WITH_LENGTH = "struct RawObjectRecord with 6 elements";
};

template <>
struct ViewTraits<ObjectRecordNoValue> {
  // Value is absent here, so in object form a "value" key is passed over like an unknown key.
  static constexpr Field FIELDS[] = {Field::Id, Field::Type, Field::References, Field::Size, Field::SubtreeSize};
  static constexpr std::string_view EXPECTED = "struct ObjectRecordNoValue";
  static constexpr std::string_view WITH_LENGTH = "struct ObjectRecordNoValue with 5 elements";
};

template <>
struct ViewTraits<ObjectSummary> {
  static constexpr Field FIELDS[] = {Field::Id, Field::Type, Field::Value, Field::Size, Field::SubtreeSize};
  static constexpr std::string_view EXPECTED = "struct ObjectSummary";
  static constexpr std::string_view WITH_LENGTH = "struct ObjectSummary with 5 elements";
};

template <typename View>
constexpr uint8_t view_fields() {
  uint8_t mask = 0;
  for (Field field : ViewTraits<View>::FIELDS) mask |= bit(field);
  return mask;
}

// `value` and `subtree_size` may be absent; the rest of a view is required.
template <typename View>
constexpr uint8_t required_fields() {
  // For ObjectSummary this leaves Id, Type and Size required.
  return view_fields<View>() & static_cast<uint8_t>(~(bit(Field::Value) | bit(Field::SubtreeSize)));
}

template <typename View>
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : reader_(text) {}

  // A default View is filled in field by field; on any fault the partial view is dropped.
  Result<View, JsonError> read() {
    View view;
    if (!read_record(view)) return std::unexpected(reader_.error());
    return view;
  }

 private:
  using Traits = ViewTraits<View>;

  // The first non-whitespace byte chooses the form, and afterwards only whitespace may remain. A
  // scalar in that place goes to refuse_value, which may report the scalar's own syntax fault
  // instead.
  bool read_record(View& view) {
    const int first = reader_.peek_after_whitespace();
    if (first < 0) return reader_.fail_at_peeked(json::EOF_VALUE);
    if (first != '{' && first != '[') return reader_.refuse_value(Traits::EXPECTED);
    reader_.advance();
    if (!(first == '{' ? read_object_form(view) : read_array_form(view))) return false;
    if (reader_.peek_after_whitespace() >= 0) return reader_.fail_at_peeked(json::TRAILING_CHARACTERS);
    return true;
  }

  bool read_field(Field field, View& view) {
    switch (field) {
      case Field::Id: return reader_.read_u64(view.id);
      case Field::Type: return reader_.read_string(view.type);
      case Field::References:
        // When View has no such member, this case compiles to the break, and the value is skipped.
        if constexpr (requires { view.references; }) return reader_.read_id_list(view.references);
        break;
      case Field::Value:
        if constexpr (requires { view.value; }) return reader_.read_optional_string(view.value);
        break;
      case Field::Size: return reader_.read_u64(view.size);
      case Field::SubtreeSize: return reader_.read_optional_u64(view.subtree_size);
    }
    return reader_.skip_value();
  }

  // The key of field `index` (in declaration order) if it comes next; each
  // comparison has a constant length.
  bool take_likely_key(size_t index) {
    // `likely` reaches 6 after subtree_size, which falls to the default and forces the general key
    // read.
    switch (index) {
      case 0: return reader_.take_plain_key(FIELD_KEYS[0]);
      case 1: return reader_.take_plain_key(FIELD_KEYS[1]);
      case 2: return reader_.take_plain_key(FIELD_KEYS[2]);
      case 3: return reader_.take_plain_key(FIELD_KEYS[3]);
      case 4: return reader_.take_plain_key(FIELD_KEYS[4]);
      case 5: return reader_.take_plain_key(FIELD_KEYS[5]);
      default: return false;
    }
  }

  // A fault of the record itself (missing, duplicate field, too few
  // elements) stands after the whitespace that follows and after the
  // record's closing bracket when that comes next.
  bool record_fault(std::string message, char closing) {
    // For `{"id":1}` with `type` missing, the fault offset lands just past the '}'.
    if (reader_.peek_after_whitespace() == closing) reader_.advance();
    return reader_.fail(std::move(message), reader_.pos());
  }

  bool read_object_form(View& view) {
    // The bits of the view's fields seen so far, used to catch duplicates and missing fields.
    uint8_t given = 0;
    // Stored records hold all six keys in declaration order, so the key after
    // the last one read is the likely next one.
    size_t likely = 0;
    for (bool first = true;; first = false) {
      int next = reader_.peek_after_whitespace();
      if (next < 0) return reader_.fail_at_peeked(json::EOF_OBJECT);
      if (next == '}') break;
      if (!first) {
        if (next != ',') return reader_.fail_at_peeked(json::EXPECTED_COMMA_OR_BRACE);
        reader_.advance();
        next = reader_.peek_after_whitespace();
        if (next < 0) return reader_.fail_at_peeked(json::EOF_VALUE);
        // Only a member after a comma can meet this; a '}' first of all is an empty object and
        // ends the loop.
        if (next == '}') return reader_.fail_at_peeked(json::TRAILING_COMMA);
      }
      if (next != '"') return reader_.fail_at_peeked(json::KEY_MUST_BE_STRING);
      reader_.advance();
      std::optional<Field> field;
      // The fast path compares raw bytes in place. A key with escapes, another order or an unknown
      // name fails it and is read in full by read_key.
      if (take_likely_key(likely)) {
        field = static_cast<Field>(likely);
      } else {
        std::string_view key;
        if (!reader_.read_key(key)) return false;
        field = field_named(key);
      }
      // `likely` advances even for a field the view lacks, so in-order input keeps hitting the
      // fast path. In ObjectSummary, "references" sets it to 3, which is "value".
      if (field) likely = static_cast<size_t>(*field) + 1;
      // A known key the view lacks is treated like an unknown one: its value is skipped and it is
      // never a duplicate.
      if (field && !(view_fields<View>() & bit(*field))) field.reset();
      if (field) {
        // Decided before the ':' and the value are read.
        if (given & bit(*field)) {
          return record_fault("duplicate field `" + std::string(FIELD_KEYS[static_cast<size_t>(*field)]) + "`", '}');
        }
        given |= bit(*field);
      }
      const int colon = reader_.peek_after_whitespace();
      if (colon < 0) return reader_.fail_at_peeked(json::EOF_OBJECT);
      if (colon != ':') return reader_.fail_at_peeked(json::EXPECTED_COLON);
      reader_.advance();
      // Unknown keys may have values of any shape; skip_value reads and drops them.
      if (!(field ? read_field(*field, view) : reader_.skip_value())) return false;
    }
    // Missing fields only after every member, the first in declaration order.
    for (Field field : Traits::FIELDS) {
      if ((required_fields<View>() & bit(field)) && !(given & bit(field))) {
        return record_fault("missing field `" + std::string(FIELD_KEYS[static_cast<size_t>(field)]) + "`", '}');
      }
    }
    // The loop ends only on a peeked '}', which this consumes.
    reader_.advance();  // '}'
    return true;
  }

  // Elements are positional in Traits::FIELDS order, and all of them are needed; null fills an
  // absent value or subtree_size. `[1,"t"]` for ObjectSummary gives "invalid length 2, expected
  // struct ObjectSummary with 5 elements".
  bool read_array_form(View& view) {
    size_t count = 0;
    for (Field field : Traits::FIELDS) {
      int next = reader_.peek_after_whitespace();
      if (next < 0) return reader_.fail_at_peeked(json::EOF_LIST);
      if (next == ']') {
        return record_fault("invalid length " + std::to_string(count) + ", expected " +
                                std::string(Traits::WITH_LENGTH),
                            ']');
      }
      if (count > 0) {
        if (next != ',') return reader_.fail_at_peeked(json::EXPECTED_COMMA_OR_BRACKET);
        reader_.advance();
        next = reader_.peek_after_whitespace();
        if (next < 0) return reader_.fail_at_peeked(json::EOF_VALUE);
        if (next == ']') return reader_.fail_at_peeked(json::TRAILING_COMMA);
      }
      if (!read_field(field, view)) return false;
      ++count;
    }
    const int next = reader_.peek_after_whitespace();
    if (next < 0) return reader_.fail_at_peeked(json::EOF_LIST);
    if (next == ']') {
      reader_.advance();
      return true;
    }
    // A comma followed by ']' is a trailing comma; anything else after the last field is trailing
    // characters at the byte peeked.
    if (next == ',') {
      reader_.advance();
      if (reader_.peek_after_whitespace() == ']') return reader_.fail_at_peeked(json::TRAILING_COMMA);
    }
    return reader_.fail_at_peeked(json::TRAILING_CHARACTERS);
  }

  json::Reader reader_;
};

}  // namespace

void raw_object_record_to_json(const RawObjectRecord& record, std::string& out) {
  constexpr std::string_view ID = "{\"id\":";
  constexpr std::string_view TYPE = ",\"type\":";
  constexpr std::string_view REFERENCES = ",\"references\":[";
  constexpr std::string_view VALUE = "],\"value\":";
  constexpr std::string_view SIZE = ",\"size\":";
  constexpr std::string_view SUBTREE_SIZE = ",\"subtree_size\":";
  constexpr std::string_view NULL_TEXT = "null";

  // The exact length first, so that the text is written in one go into
  // memory that is there already (a fresh codec buffer holds 128 bytes).
  size_t length = ID.size() + TYPE.size() + REFERENCES.size() + VALUE.size() + SIZE.size() + SUBTREE_SIZE.size() + 1;
  length += decimal_digits(record.id) + decimal_digits(record.size);
  length += record.subtree_size ? decimal_digits(*record.subtree_size) : NULL_TEXT.size();
  length += record.type.size() + escape_growth(record.type) + 2;
  length += record.value ? record.value->size() + escape_growth(*record.value) + 2 : NULL_TEXT.size();
  // n ids need n - 1 separating commas.
  if (!record.references.empty()) length += record.references.size() - 1;
  for (ObjectId id : record.references) length += decimal_digits(id);

  const size_t start = out.size();
  // The lambda returns the count actually written, and the string takes that size. Earlier
  // contents of `out` stay in front.
  out.resize_and_overwrite(start + length, [&](char* buffer, size_t) {
    char* p = buffer + start;
    p = write_literal(p, ID);
    p = write_u64(p, record.id);
    p = write_literal(p, TYPE);
    p = write_string(p, record.type);
    p = write_literal(p, REFERENCES);
    for (size_t i = 0; i < record.references.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = write_u64(p, record.references[i]);
    }
    p = write_literal(p, VALUE);
    p = record.value ? write_string(p, *record.value) : write_literal(p, NULL_TEXT);
    p = write_literal(p, SIZE);
    p = write_u64(p, record.size);
    p = write_literal(p, SUBTREE_SIZE);
    p = record.subtree_size ? write_u64(p, *record.subtree_size) : write_literal(p, NULL_TEXT);
    *p++ = '}';
    return static_cast<size_t>(p - buffer);
  });
  // Any gap between escape_growth or decimal_digits and the writers surfaces here instead of as a
  // short or padded record.
  if (out.size() != start + length) internal_failure("record JSON: the written length differs from the counted one");
}

// Each call builds a fresh reader, so no scratch or fault state carries over between texts.
Result<RawObjectRecord, JsonError> raw_object_record_from_json(std::string_view text) {
  return RecordReader<RawObjectRecord>(text).read();
}

Result<ObjectRecordNoValue, JsonError> object_record_no_value_from_json(std::string_view text) {
  return RecordReader<ObjectRecordNoValue>(text).read();
}

Result<ObjectSummary, JsonError> object_summary_from_json(std::string_view text) {
  return RecordReader<ObjectSummary>(text).read();
}

}  // namespace varnox
