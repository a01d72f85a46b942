#include "heap_dump_explorer/json/utf8.h"

#include <cstdint>

namespace varnox {
namespace {

// Width of the sequence that `first` begins; 0 for a byte that begins none.
int sequence_width(uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte must fall in, which rules out overlong forms,
// surrogates and code points above U+10FFFF.
bool second_byte_ok(uint8_t first, uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::string Utf8Fault::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t length = bytes.size();
  size_t i = 0;
  while (i < length) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= length) {
      uint64_t word;
      __builtin_memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= length) break;
    const uint8_t first = data[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = sequence_width(first);
    if (width == 0) return Utf8Fault{i, 1};
    // The bytes that follow are checked one by one; running out of text
    // first makes the sequence incomplete rather than invalid.
    for (int k = 1; k < width; ++k) {
      if (i + k >= length) return Utf8Fault{i, std::nullopt};
      const uint8_t byte = data[i + k];
      const bool ok = k == 1 ? second_byte_ok(first, byte) : is_continuation(byte);
      if (!ok) return Utf8Fault{i, static_cast<size_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace varnox
