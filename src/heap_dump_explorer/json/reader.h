// The scanner under the three record readers: one whole JSON text, read in
// place, with the fault texts and positions of the record format.
//
// Every operation returns true on success. On a fault it records the message
// and the offset the fault belongs to and returns false; the caller stops at
// once and turns the fault into a JsonError (line and column are worked out
// only then). The one scratch buffer serves strings that hold escapes, a
// scalar found in the wrong place, and the bracket stack of skipped values.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_READER_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heap_dump_explorer/json/error.h"
#include "heap_dump_explorer/json/scan.h"
#include "heap_dump_explorer/json/utf8.h"

namespace varnox::json {

inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_COMMA_OR_BRACKET = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_COMMA_OR_BRACE = "expected `,` or `}`";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";

// A number read as a value: its kind decides which field accepts it.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Double };
  Kind kind = Kind::Unsigned;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double double_value = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  // Consumes the byte last peeked.
  void advance() { ++pos_; }

  // Skips whitespace; the byte found there, or -1 at the end of the text.
  int peek_after_whitespace() {
    while (pos_ < size_) {
      const auto byte = static_cast<uint8_t>(data_[pos_]);
      if (byte != ' ' && byte != '\n' && byte != '\t' && byte != '\r') return byte;
      ++pos_;
    }
    return -1;
  }

  // Records a fault at `offset` and returns false.
  [[gnu::cold]] bool fail(std::string message, size_t offset);
  // A syntax fault at the byte last peeked: the offset is just after it, or
  // the end of the text when nothing was there to peek.
  [[gnu::cold]] bool fail_at_peeked(std::string_view message) {
    return fail(std::string(message), pos_ < size_ ? pos_ + 1 : size_);
  }
  // The fault recorded, with its line and column.
  JsonError error() const;

  // Field values, each after optional whitespace.
  bool read_u64(uint64_t& out);
  bool read_optional_u64(std::optional<uint64_t>& out);
  bool read_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);
  bool read_id_list(std::vector<uint64_t>& out);

  // A key, just after its opening quotation mark. The key is valid until the
  // next operation: in place when it holds no escape, else in the scratch.
  bool read_key(std::string_view& key);
  // Consumes `key` and its closing quotation mark when they come next, just
  // after an opening one; `key` is plain ASCII without '"' or '\\', so the
  // string is exactly `key`.
  bool take_plain_key(std::string_view key) {
    if (size_ - pos_ <= key.size() || data_[pos_ + key.size()] != '"' ||
        std::memcmp(at(pos_), key.data(), key.size()) != 0) {
      return false;
    }
    pos_ += key.size() + 1;
    return true;
  }

  // Reads the value due for its syntax and drops it, without recursion.
  bool skip_value();

  // Refuses the value at the current (non-whitespace, not end) byte with
  // "invalid type: {kind}, expected {expected}". A scalar is read whole first
  // and may give its own syntax fault instead.
  [[gnu::cold]] bool refuse_value(std::string_view expected);

 private:
  const char* at(size_t offset) const { return data_ + offset; }
  uint8_t byte_at(size_t offset) const { return static_cast<uint8_t>(data_[offset]); }
  static bool is_digit(uint8_t byte) { return static_cast<uint8_t>(byte - '0') <= 9; }
  bool is_digit_at(size_t offset) const { return offset < size_ && is_digit(byte_at(offset)); }
  // Whether `byte` after the digits read so far would continue the number
  // (or make it invalid): a digit, a point or an exponent mark.
  static bool continues_number(uint8_t byte) { return is_digit(byte) || byte == '.' || (byte | 0x20) == 'e'; }

  bool read_u64_general(uint64_t& out);
  // The body of a string just after its opening quotation mark, up to and
  // including the closing one, checked for UTF-8 and surrogate pairs.
  bool read_string_body(std::string& out);
  bool read_string_rest(std::string& out, const char* stop, bool non_ascii);
  bool read_escape(std::string& out);
  bool read_unicode_escape(std::string& out);
  bool read_hex4(uint16_t& out);
  // A string of a skipped value: control bytes and escape forms only.
  bool skip_string_body();
  // The rest of "null", "true" or "false" after its first byte.
  bool read_literal_rest(std::string_view rest);

  // A number just after its optional '-'.
  bool read_number(bool positive, Number& out);
  bool read_long_integer(bool positive, uint64_t significand, Number& out);
  bool read_decimal(bool positive, uint64_t significand, int32_t exponent_before_point, Number& out);
  bool read_exponent(bool positive, uint64_t significand, int32_t exponent_so_far, Number& out);
  bool double_from_parts(bool positive, uint64_t significand, int32_t exponent, Number& out);
  // The form of a number of a skipped value, just after its optional '-'.
  bool skip_number_body();

  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string scratch_;
  std::string fault_message_;
  size_t fault_offset_ = 0;
};

inline bool Reader::read_u64(uint64_t& out) {
  // The common case in one pass: a plain integer of at most nineteen digits,
  // which always fits; anything else goes the general way from the start.
  static constexpr uint64_t SCALES[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const int first = peek_after_whitespace();
  if (first >= '0' && first <= '9') {
    uint64_t value = 0;
    size_t p = pos_ + 1;
    if (first != '0') {
      p = pos_;
      const size_t limit = size_ - p > 19 ? p + 19 : size_;
      while (p + 8 <= size_) {
        uint64_t chunk;
        std::memcpy(&chunk, at(p), 8);
        const uint64_t flags = non_digit_bytes(chunk);
        size_t count = flags == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(flags)) / 8;
        if (count > limit - p) count = limit - p;
        if (count == 0) break;
        value = value * SCALES[count] + eight_digits_value(count == 8 ? chunk : chunk << (8 * (8 - count)));
        p += count;
        if (count < 8) break;
      }
      while (p < limit && is_digit(byte_at(p))) value = value * 10 + (byte_at(p++) - '0');
    }
    if (p == size_ || !continues_number(byte_at(p))) {
      pos_ = p;
      out = value;
      return true;
    }
  }
  return read_u64_general(out);
}

inline bool Reader::read_optional_u64(std::optional<uint64_t>& out) {
  if (peek_after_whitespace() == 'n') {
    advance();
    out.reset();
    return read_literal_rest("ull");
  }
  uint64_t value;
  if (!read_u64(value)) return false;
  out = value;
  return true;
}

inline bool Reader::read_string(std::string& out) {
  const int first = peek_after_whitespace();
  if (first != '"') return first < 0 ? fail_at_peeked(EOF_VALUE) : refuse_value("a string");
  advance();
  return read_string_body(out);
}

inline bool Reader::read_optional_string(std::optional<std::string>& out) {
  if (peek_after_whitespace() == 'n') {
    advance();
    out.reset();
    return read_literal_rest("ull");
  }
  if (!out) out.emplace();
  return read_string(*out);
}

inline bool Reader::read_string_body(std::string& out) {
  const char* begin = at(pos_);
  const char* end = at(size_);
  bool non_ascii = false;
  const char* stop = find_string_special<true>(begin, end, non_ascii);
  if (stop != end && *stop == '"') {
    const std::string_view run(begin, stop - begin);
    pos_ = static_cast<size_t>(stop - data_) + 1;
    if (non_ascii && !is_valid_utf8(run)) return fail(std::string(INVALID_UNICODE), pos_);
    out.assign(run);
    return true;
  }
  return read_string_rest(out, stop, non_ascii);
}

inline bool Reader::read_key(std::string_view& key) {
  const char* begin = at(pos_);
  const char* end = at(size_);
  bool non_ascii = false;
  const char* stop = find_string_special<true>(begin, end, non_ascii);
  if (stop != end && *stop == '"') {
    key = std::string_view(begin, stop - begin);
    pos_ = static_cast<size_t>(stop - data_) + 1;
    if (non_ascii && !is_valid_utf8(key)) return fail(std::string(INVALID_UNICODE), pos_);
    return true;
  }
  if (!read_string_rest(scratch_, stop, non_ascii)) return false;
  key = scratch_;
  return true;
}

}  // namespace varnox::json

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_READER_H_
