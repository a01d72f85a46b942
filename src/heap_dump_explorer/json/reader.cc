/*
 * Parses JSON values from a byte buffer held by Reader, advancing pos_ through it and recording a
 * fault message and offset that error() later turns into a line and column. read_number builds a
 * u64 significand and, where needed, hands over to read_long_integer, read_decimal and
 * read_exponent; double_from_parts then scales the significand by exact powers of ten. Strings are
 * copied in runs between special bytes, with escapes decoded. skip_value walks a whole value using
 * a bracket stack kept in scratch_, and refuse_value reads a misplaced value only to name its
 * kind. Faults are recorded through fail or fail_at_peeked and signalled by returning false, which
 * callers pass straight up.
 */
#include "heap_dump_explorer/json/reader.h"

#include <cmath>
#include <limits>

#include "heap_dump_explorer/json/kind_text.h"

namespace varnox::json {
namespace {

// Exact powers of ten as doubles (each literal is correctly rounded).
constexpr double POW10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
// The index of the last POW10 entry; double_from_parts handles larger magnitudes in steps.
constexpr int32_t MAX_POW10 = 308;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();

// Whether significand * 10 + digit would exceed the largest u64.
bool would_overflow(uint64_t significand, uint64_t digit) {
  // U64_MAX / 10 is 1844674407370955161 and U64_MAX % 10 is 5. A significand equal to that
  // quotient can still take digits up to 5, and any larger significand overflows whatever the
  // digit.
  return significand >= U64_MAX / 10 && (significand > U64_MAX / 10 || digit > U64_MAX % 10);
}

int32_t saturating_add(int32_t a, int32_t b) {
  int32_t sum;
  // On overflow the sum is clamped to the end that b pushes toward. For exponents this far past
  // ±308 the clamped value gives the same outcome.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? I32_MAX : std::numeric_limits<int32_t>::min();
  return sum;
}

int32_t saturating_sub(int32_t a, int32_t b) {
  int32_t difference;
  // Subtracting a negative b can only overflow upward, and subtracting a positive b only downward.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? I32_MAX : std::numeric_limits<int32_t>::min();
  return difference;
}

int hex_value(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Encodes one value as 1 to 4 UTF-8 bytes. Its only caller, read_unicode_escape, never passes a
// surrogate, because it refuses lone low surrogates and combines each high surrogate with its low
// one.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string invalid_type(std::string_view kind, std::string_view expected) {
  std::string message = "invalid type: ";
  message += kind;
  message += ", expected ";
  message += expected;
  return message;
}

// Names a number the way the fault texts do: integers with their decimal value, doubles through
// double_text, so 1.5 gives "floating point `1.5`".
std::string number_kind(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
    case Number::Kind::Double: break;
  }
  return "floating point `" + double_text(number.double_value) + "`";
}

}  // namespace

// Records the fault for error() and returns false, so that a caller can write return fail(...).
bool Reader::fail(std::string message, size_t offset) {
  fault_message_ = std::move(message);
  fault_offset_ = offset;
  return false;
}

JsonError Reader::error() const {
  JsonError error{.message = fault_message_, .line = 1, .column = 0};
  size_t line_start = 0;
  for (size_t i = 0; i < fault_offset_; ++i) {
    if (data_[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = fault_offset_ - line_start;
  return error;
}

// ---- Numbers -------------------------------------------------------------

bool Reader::read_u64_general(uint64_t& out) {
  // Anything that starts with neither '-' nor a digit goes to refuse_value, which names its kind.
  // A '-' is consumed here so that read_number sees only digits.
  const int first = peek_after_whitespace();
  if (first < 0) return fail_at_peeked(EOF_VALUE);
  if (first != '-' && !is_digit(static_cast<uint8_t>(first))) return refuse_value("u64");
  const bool positive = first != '-';
  if (!positive) advance();
  Number number;
  if (!read_number(positive, number)) return false;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = number.unsigned_value;
      return true;
    case Number::Kind::Signed:
      // A negative integer is a wrong value, not a wrong type: "-3" gives "invalid value: integer
      // `-3`, expected u64". "-0" and numbers with a fraction are doubles, so they get "invalid
      // type".
      return fail("invalid value: " + number_kind(number) + ", expected u64", pos_);
    case Number::Kind::Double:
      break;
  }
  return fail(invalid_type(number_kind(number), "u64"), pos_);
}

bool Reader::read_number(bool positive, Number& out) {
  if (pos_ == size_) return fail_at_peeked(EOF_VALUE);
  const uint8_t first = byte_at(pos_++);
  uint64_t significand = 0;
  // A leading '0' must stand alone, so "01" is refused. A fraction or an exponent may still follow
  // the zero.
  if (first == '0') {
    // One leading zero only.
    if (is_digit_at(pos_)) return fail_at_peeked(INVALID_NUMBER);
  } else if (is_digit(first)) {
    significand = first - '0';
    while (is_digit_at(pos_)) {
      const uint64_t digit = byte_at(pos_) - '0';
      // At the first digit that would overflow, the digits read so far stay as the significand,
      // and each remaining integer digit becomes one step of exponent.
      if (would_overflow(significand, digit)) return read_long_integer(positive, significand, out);
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail(std::string(INVALID_NUMBER), pos_);
  }
  if (pos_ < size_) {
    const uint8_t next = byte_at(pos_);
    // A fraction or an exponent makes even a whole value a double, so "1.0" and "1e2" never come
    // out as Unsigned.
    if (next == '.') return read_decimal(positive, significand, 0, out);
    if (next == 'e' || next == 'E') return read_exponent(positive, significand, 0, out);
  }
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.unsigned_value = significand;
    return true;
  }
  // -significand fits an i64 down to -2^63; "-0" and anything below -2^63
  // are doubles.
  const auto negated = static_cast<int64_t>(0 - significand);
  // 0 - significand wraps modulo 2^64, so the cast is negative exactly for significands 1 to 2^63.
  // "-5" gives -5, while a significand of 0 or one above 2^63 comes out non-negative.
  if (negated >= 0) {
    out.kind = Number::Kind::Double;
    out.double_value = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Signed;
    out.signed_value = negated;
  }
  return true;
}

// The significand holds as many leading digits as a u64 can; every further
// integer digit only raises the exponent.
bool Reader::read_long_integer(bool positive, uint64_t significand, Number& out) {
  // For "18446744073709551616", read_number keeps 1844674407370955161 as the significand, and the
  // last digit here makes the exponent 1.
  int32_t exponent = 0;
  while (is_digit_at(pos_)) {
    ++pos_;
    exponent = saturating_add(exponent, 1);
  }
  if (pos_ < size_) {
    const uint8_t next = byte_at(pos_);
    if (next == '.') return read_decimal(positive, significand, exponent, out);
    if (next == 'e' || next == 'E') return read_exponent(positive, significand, exponent, out);
  }
  return double_from_parts(positive, significand, exponent, out);
}

bool Reader::read_decimal(bool positive, uint64_t significand, int32_t exponent_before_point, Number& out) {
  // Each fraction digit is appended to the significand and lowers the exponent by one: "1.25" ends
  // with significand 125 and exponent -2.
  ++pos_;  // '.'
  int32_t exponent_after_point = 0;
  bool overflowed = false;
  while (is_digit_at(pos_)) {
    const uint64_t digit = byte_at(pos_) - '0';
    if (would_overflow(significand, digit)) {
      // Further fraction digits cannot change the significand.
      while (is_digit_at(pos_)) ++pos_;
      overflowed = true;
      break;
    }
    ++pos_;
    significand = significand * 10 + digit;
    --exponent_after_point;
  }
  // A point must be followed by a digit, so "1." is refused. The overflow flag covers a first
  // fraction digit that was seen but could not be kept, which leaves the count at zero.
  if (!overflowed && exponent_after_point == 0) return fail_at_peeked(pos_ < size_ ? INVALID_NUMBER : EOF_VALUE);
  const int32_t exponent = saturating_add(exponent_before_point, exponent_after_point);
  if (pos_ < size_ && (byte_at(pos_) == 'e' || byte_at(pos_) == 'E')) {
    return read_exponent(positive, significand, exponent, out);
  }
  return double_from_parts(positive, significand, exponent, out);
}

bool Reader::read_exponent(bool positive, uint64_t significand, int32_t exponent_so_far, Number& out) {
  ++pos_;  // 'e' or 'E'
  bool positive_exponent = true;
  if (pos_ < size_ && (byte_at(pos_) == '+' || byte_at(pos_) == '-')) {
    positive_exponent = byte_at(pos_) == '+';
    ++pos_;
  }
  // Running out of input after 'e' or after its sign is reported as the end of the input rather
  // than as a bad number.
  if (pos_ == size_) return fail_at_peeked(EOF_VALUE);
  const uint8_t first = byte_at(pos_++);
  if (!is_digit(first)) return fail(std::string(INVALID_NUMBER), pos_);
  int32_t exponent = first - '0';
  while (is_digit_at(pos_)) {
    const int32_t digit = byte_at(pos_++) - '0';
    // The same test as would_overflow, applied to I32_MAX (2147483647): an exponent of 214748364
    // can take one more digit only up to 7.
    if (exponent >= I32_MAX / 10 && (exponent > I32_MAX / 10 || digit > I32_MAX % 10)) {
      // An exponent beyond i32: infinite unless the value is zero or the
      // exponent negative, and then zero.
      if (significand != 0 && positive_exponent) return fail(std::string(NUMBER_OUT_OF_RANGE), pos_);
      while (is_digit_at(pos_)) ++pos_;
      out.kind = Number::Kind::Double;
      // The zero takes the number's sign, so "-1e-99999999999" reads as -0.0.
      out.double_value = positive ? 0.0 : -0.0;
      return true;
    }
    exponent = exponent * 10 + digit;
  }
  // Saturation keeps extreme totals at the i32 ends. double_from_parts turns these into an
  // out-of-range fault, or into zero when the significand or the exponent allows it.
  const int32_t total =
      positive_exponent ? saturating_add(exponent_so_far, exponent) : saturating_sub(exponent_so_far, exponent);
  return double_from_parts(positive, significand, total, out);
}

bool Reader::double_from_parts(bool positive, uint64_t significand, int32_t exponent, Number& out) {
  // Within ±308 the value is the converted significand multiplied or divided by one exact power of
  // ten: significand 125 with exponent -2 gives 125 / 100 = 1.25.
  double value = static_cast<double>(significand);
  for (;;) {
    // The magnitude is taken as uint32 so that negating INT32_MIN cannot overflow.
    const uint32_t magnitude = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
    if (magnitude <= MAX_POW10) {
      if (exponent >= 0) {
        value *= POW10[magnitude];
        // Only a positive exponent can reach infinity, which is refused: significand 2 with
        // exponent 308 overflows and fails.
        if (std::isinf(value)) return fail(std::string(NUMBER_OUT_OF_RANGE), pos_);
      } else {
        value /= POW10[magnitude];
      }
      break;
    }
    // Beyond 308, a zero significand stays zero at any exponent, while any other value with a
    // positive exponent is out of range.
    if (value == 0) break;
    if (exponent >= 0) return fail(std::string(NUMBER_OUT_OF_RANGE), pos_);
    // Below 1e-308 the division goes in steps; the value may reach zero.
    value /= 1e308;
    // 1e-320 is significand 1 with exponent -320: it is first divided by 1e308, leaving exponent
    // -12, and then by 1e12 on the next pass.
    exponent += MAX_POW10;
  }
  out.kind = Number::Kind::Double;
  out.double_value = positive ? value : -value;
  return true;
}

// Checks the same grammar as read_number without building a value, so a skipped number never
// faults as out of range, however long or large it is.
bool Reader::skip_number_body() {
  if (pos_ == size_) return fail_at_peeked(EOF_VALUE);
  const uint8_t first = byte_at(pos_++);
  if (first == '0') {
    if (is_digit_at(pos_)) return fail_at_peeked(INVALID_NUMBER);
  } else if (is_digit(first)) {
    while (is_digit_at(pos_)) ++pos_;
  } else {
    return fail(std::string(INVALID_NUMBER), pos_);
  }
  if (pos_ < size_ && byte_at(pos_) == '.') {
    ++pos_;
    // The same rule as in read_decimal: at least one fraction digit must follow the point.
    if (!is_digit_at(pos_)) return fail_at_peeked(pos_ < size_ ? INVALID_NUMBER : EOF_VALUE);
    while (is_digit_at(pos_)) ++pos_;
  }
  if (pos_ < size_ && (byte_at(pos_) == 'e' || byte_at(pos_) == 'E')) {
    ++pos_;
    if (pos_ < size_ && (byte_at(pos_) == '+' || byte_at(pos_) == '-')) ++pos_;
    if (pos_ == size_) return fail_at_peeked(EOF_VALUE);
    if (!is_digit(byte_at(pos_++))) return fail(std::string(INVALID_NUMBER), pos_);
    while (is_digit_at(pos_)) ++pos_;
  }
  return true;
}

// ---- Strings and literals ------------------------------------------------

bool Reader::read_string_rest(std::string& out, const char* stop, bool non_ascii) {
  // stop must point at the end, or at the first byte from pos_ that is a quote, a backslash or a
  // byte refused as a control character. The run before stop is copied at once, and each pass
  // handles the byte at stop and then copies the next clean run.
  const char* run = at(pos_);
  const char* end = at(size_);
  out.assign(run, stop);
  for (;;) {
    if (stop == end) return fail(std::string(EOF_STRING), size_);
    // pos_ moves just past the special byte before any check, so faults here are reported one byte
    // after it.
    pos_ = static_cast<size_t>(stop - data_) + 1;
    if (*stop == '"') break;
    if (*stop != '\\') return fail(std::string(CONTROL_CHARACTER), pos_);
    if (!read_escape(out)) return false;
    run = at(pos_);
    stop = find_string_special<true>(run, end, non_ascii);
    out.append(run, stop);
  }
  // Escapes only ever add whole characters, so only raw bytes can break UTF-8.
  if (non_ascii && !is_valid_utf8(out)) return fail(std::string(INVALID_UNICODE), pos_);
  return true;
}

// Just after the backslash.
bool Reader::read_escape(std::string& out) {
  // A backslash at the very end of the input counts as an unterminated string and is reported at
  // the input's end.
  if (pos_ == size_) return fail(std::string(EOF_STRING), size_);
  const uint8_t letter = byte_at(pos_++);
  switch (letter) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return read_unicode_escape(out);
    default: return fail(std::string(INVALID_ESCAPE), pos_);
  }
}

// Just after "\\u". A high surrogate must be followed at once by the escape
// of a low one; the pair is one character from U+10000 up.
bool Reader::read_unicode_escape(std::string& out) {
  uint16_t unit;
  if (!read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(std::string(LONE_SURROGATE), pos_);
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  for (const uint8_t expected : {uint8_t{'\\'}, uint8_t{'u'}}) {
    if (pos_ == size_) return fail(std::string(EOF_STRING), size_);
    if (byte_at(pos_++) != expected) return fail(std::string(UNEXPECTED_END_OF_HEX_ESCAPE), pos_);
  }
  uint16_t low;
  if (!read_hex4(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail(std::string(LONE_SURROGATE), pos_);
  append_utf8(out, 0x10000 + ((static_cast<uint32_t>(unit - 0xD800) << 10) | static_cast<uint32_t>(low - 0xDC00)));
  return true;
}

// Four hexadecimal digits, taken together: too few bytes left is the end of
// the string, and a bad digit is reported after all four.
bool Reader::read_hex4(uint16_t& out) {
  if (size_ - pos_ < 4) return fail(std::string(EOF_STRING), size_);
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(byte_at(pos_ + k));
    valid = valid && digit >= 0;
    // A bad digit still goes through the loop, masked to four bits; the value is thrown away when
    // valid is false.
    value = (value << 4) | (digit & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail(std::string(INVALID_ESCAPE), pos_);
  out = static_cast<uint16_t>(value);
  return true;
}

bool Reader::skip_string_body() {
  const char* end = at(size_);
  for (;;) {
    const char* stop = find_string_special(at(pos_), end);
    if (stop == end) return fail(std::string(EOF_STRING), size_);
    pos_ = static_cast<size_t>(stop - data_) + 1;
    if (*stop == '"') return true;
    if (*stop != '\\') return fail(std::string(CONTROL_CHARACTER), pos_);
    if (pos_ == size_) return fail(std::string(EOF_STRING), size_);
    switch (byte_at(pos_++)) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        uint16_t unit;
        if (!read_hex4(unit)) return false;
        break;
      }
      default:
        return fail(std::string(INVALID_ESCAPE), pos_);
    }
  }
}

// Matches the rest of null, true or false byte by byte after the first letter has been consumed. A
// mismatch is reported just past the byte that differs.
bool Reader::read_literal_rest(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == size_) return fail(std::string(EOF_VALUE), size_);
    if (data_[pos_++] != expected) return fail(std::string(EXPECTED_IDENT), pos_);
  }
  return true;
}

// ---- Lists, skipped values, refusals --------------------------------------

bool Reader::read_id_list(std::vector<uint64_t>& out) {
  // Reads a JSON array of u64 ids and appends them to out. "[]" appends nothing, and a comma
  // before ']' is refused as trailing.
  const int first = peek_after_whitespace();
  if (first != '[') return first < 0 ? fail_at_peeked(EOF_VALUE) : refuse_value("a sequence");
  advance();
  // Room for every element at once: the ids end at the first ']', and each
  // ',' before it separates two of them (a wrong guess only costs memory).
  if (peek_after_whitespace() != ']') {
    if (std::optional<size_t> commas = commas_before_bracket(at(pos_), at(size_))) out.reserve(*commas + 1);
  }
  for (bool first_element = true;; first_element = false) {
    int next = peek_after_whitespace();
    if (next < 0) return fail_at_peeked(EOF_LIST);
    if (next == ']') {
      advance();
      return true;
    }
    if (!first_element) {
      // From the second element on, a ',' must come before each id.
      if (next != ',') return fail_at_peeked(EXPECTED_COMMA_OR_BRACKET);
      advance();
      next = peek_after_whitespace();
      if (next < 0) return fail_at_peeked(EOF_VALUE);
      if (next == ']') return fail_at_peeked(TRAILING_COMMA);
    }
    uint64_t id;
    if (!read_u64(id)) return false;
    out.push_back(id);
  }
}

// The stack of open brackets lives in the scratch buffer, one byte per level;
// strings and keys of a skipped value are never kept, so they do not need it.
bool Reader::skip_value() {
  // The stack is kept in scratch_, so whatever a caller left there is cleared.
  std::string& open = scratch_;
  open.clear();
  for (;;) {
    // A value is due.
    const int first = peek_after_whitespace();
    bool opened = false;
    switch (first) {
      case -1: return fail_at_peeked(EOF_VALUE);
      case 'n': advance(); if (!read_literal_rest("ull")) return false; break;
      case 't': advance(); if (!read_literal_rest("rue")) return false; break;
      case 'f': advance(); if (!read_literal_rest("alse")) return false; break;
      case '-': advance(); if (!skip_number_body()) return false; break;
      case '"': advance(); if (!skip_string_body()) return false; break;
      case '[':
      case '{':
        advance();
        // Each bracket is pushed as the opening byte itself. The kind of the current frame later
        // decides which closer matches and which fault applies.
        open.push_back(static_cast<char>(first));
        opened = true;
        break;
      default:
        if (!is_digit(static_cast<uint8_t>(first))) return fail_at_peeked(EXPECTED_VALUE);
        if (!skip_number_body()) return false;
    }
    // A scalar at the top level ends the skip at once.
    if (open.empty()) return true;
    // After a value a ',' or closing brackets may come; right after an
    // opening bracket only its own closing bracket or a first value.
    bool after_value = !opened;
    for (;;) {
      const int next = peek_after_whitespace();
      const char frame = open.back();
      if (next < 0) return fail_at_peeked(frame == '[' ? EOF_LIST : EOF_OBJECT);
      // A comma ends this inner loop, and the outer loop then reads the next value, preceded by a
      // key if the frame is an object.
      if (next == ',' && after_value) {
        advance();
        break;
      }
      // Closers pop frames one at a time: in "[[1]]", after the 1 the two ']' pop both frames and
      // the skip returns.
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        advance();
        open.pop_back();
        if (open.empty()) return true;
        after_value = true;
        continue;
      }
      if (after_value) return fail_at_peeked(frame == '[' ? EXPECTED_COMMA_OR_BRACKET : EXPECTED_COMMA_OR_BRACE);
      // Right after an opening bracket, anything but its own closer is taken to be the first value
      // or key. "[}" falls through to the outer loop and fails there as an expected value.
      break;
    }
    // Inside an object, every value, whether first or after a comma, is preceded by a string key
    // and ':'. In "[1,]", the ']' after the comma fails in the outer loop as an expected value.
    if (open.back() == '{') {
      const int quote = peek_after_whitespace();
      if (quote < 0) return fail_at_peeked(EOF_OBJECT);
      if (quote != '"') return fail_at_peeked(KEY_MUST_BE_STRING);
      advance();
      if (!skip_string_body()) return false;
      const int colon = peek_after_whitespace();
      if (colon < 0) return fail_at_peeked(EOF_OBJECT);
      if (colon != ':') return fail_at_peeked(EXPECTED_COLON);
      advance();
    }
  }
}

// Reads the misplaced value only to name it in an invalid-type fault, so for a scalar the fault is
// placed after the value. Arrays and objects are named without reading past their bracket.
bool Reader::refuse_value(std::string_view expected) {
  const int first = peek_after_whitespace();
  std::string kind;
  switch (first) {
    case 'n':
      advance();
      if (!read_literal_rest("ull")) return false;
      kind = "null";
      break;
    case 't':
      advance();
      if (!read_literal_rest("rue")) return false;
      kind = "boolean `true`";
      break;
    case 'f':
      advance();
      if (!read_literal_rest("alse")) return false;
      kind = "boolean `false`";
      break;
    case '"':
      advance();
      if (!read_string_body(scratch_)) return false;
      // The string is read into scratch_ and shown quoted, as in "invalid type: string "ab",
      // expected u64".
      kind = "string " + quoted_string_text(scratch_);
      break;
    case '[':
      return fail(invalid_type("sequence", expected), pos_);
    case '{':
      return fail(invalid_type("map", expected), pos_);
    default: {
      // Anything that cannot start a value is an expected-value fault, and this includes the end
      // of the input (first < 0).
      if (first != '-' && (first < 0 || !is_digit(static_cast<uint8_t>(first)))) return fail_at_peeked(EXPECTED_VALUE);
      const bool positive = first != '-';
      if (!positive) advance();
      Number number;
      if (!read_number(positive, number)) return false;
      kind = number_kind(number);
    }
  }
  return fail(invalid_type(kind, expected), pos_);
}

}  // namespace varnox::json
