/*
 * Builds the texts that fault messages use to show a number or string that was found in the wrong
 * place. double_text takes the shortest scientific digits from to_chars, splits them into bare
 * digits and a decimal exponent, and lays them out again in plain or scientific notation.
 * quoted_string_text walks valid UTF-8 one code point at a time, escapes the quote, the backslash
 * and a few control characters, and writes other non-printable code points in hex through
 * append_hex.
 */
#include "heap_dump_explorer/json/kind_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/json/printable.h"

namespace varnox::json {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes value in lowercase hex with no leading zeros, so 0 gives "0". Digits are collected least
// significant first into 8 slots, which is enough for 32 bits, and then written in reverse: 0x1F
// collects 'f','1' and appends "1f".
void append_hex(std::string& out, uint32_t value) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = HEX_DIGITS[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// Decodes the sequence at `i` of valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view utf8, size_t& i) {
  const auto first = static_cast<uint8_t>(utf8[i]);
  if (first < 0x80) {
    ++i;
    return first;
  }
  // The lead byte's high bits give the width, and masking with 0x7F >> width keeps only its
  // payload bits: a 3-byte lead 0xE2 is masked with 0x0F and leaves 0x2.
  const int width = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  char32_t code_point = first & (0x7F >> width);
  for (int k = 1; k < width; ++k) code_point = (code_point << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
  i += width;
  return code_point;
}

}  // namespace

std::string double_text(double value) {
  // Zeros are handled apart so that the sign of -0.0 survives.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
  char buffer[40];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) internal_failure("double_text: to_chars failed");
  const std::string_view text(buffer, end - buffer);

  const bool negative = text.front() == '-';
  const size_t e = text.find('e');
  std::string digits;
  // Drops the sign, the point and the exponent and keeps only the significant digits: "-1.25e+02"
  // gives digits "125" and exponent 2.
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // Steps past 'e' and also past a '+', because from_chars accepts a leading '-' but not a '+'.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  // With digits "125": exponent 2 gives "125.0" (padding with zeros, then ".0"), exponent 0 gives
  // "1.25" (point inside the digits), and exponent -2 gives "0.0125" (one zero after "0.").
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exponent + 1));
    }
  } else {
    // Outside [-5, 15] the text is one digit, a point only if more digits follow, and an unpadded
    // signed exponent: digits "1" with exponent -7 give "1e-7".
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

std::string quoted_string_text(std::string_view utf8) {
  std::string out = "\"";
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i;
    const char32_t code_point = next_code_point(utf8, i);
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(code_point)) {
          // Printable characters, multi-byte ones included, are copied from the input bytes
          // unchanged.
          out.append(utf8, start, i - start);
        } else {
          out += "\\u{";
          append_hex(out, code_point);
          out += '}';
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace varnox::json
