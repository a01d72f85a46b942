// Byte scans of the record reader and writer.
//
// Inside a JSON string the bytes that need attention are the same in both
// directions: '"', '\\' and the control bytes 0x00 to 0x1F. Everything else
// is copied (writer) or passed over (reader) in whole runs.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_SCAN_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_SCAN_H_

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnox::json {

// True for the bytes a JSON string cannot hold unescaped.
inline bool is_string_special(uint8_t byte) { return byte == '"' || byte == '\\' || byte < 0x20; }

// The first string-special byte in [p, end), or `end`. When `TRACK_NON_ASCII`
// is set, `non_ascii` is set if a byte from 0x80 up comes before the one
// returned (it is never cleared), so that all-ASCII runs skip UTF-8 checks.
template <bool TRACK_NON_ASCII>
inline const char* find_string_special(const char* p, const char* end, bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // v <= 0x1F unsigned exactly when min(v, 0x1F) == v.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) {
      if constexpr (TRACK_NON_ASCII) {
        const unsigned before = (1u << __builtin_ctz(mask)) - 1;
        if (static_cast<unsigned>(_mm_movemask_epi8(v)) & before) non_ascii = true;
      }
      return p + __builtin_ctz(mask);
    }
    if constexpr (TRACK_NON_ASCII) {
      if (_mm_movemask_epi8(v) != 0) non_ascii = true;
    }
    p += 16;
  }
#endif
  // Eight bytes at a time (little-endian). Each test may flag bytes above a
  // true hit through borrows, never below one, so the lowest flag is exact.
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGHS = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t q = word ^ (ONES * '"');
    const uint64_t b = word ^ (ONES * '\\');
    const uint64_t hits = (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((word - ONES * 0x20) & ~word)) & HIGHS;
    if (hits != 0) {
      const int index = __builtin_ctzll(hits) / 8;
      if constexpr (TRACK_NON_ASCII) {
        const uint64_t before = (uint64_t{1} << (index * 8)) - 1;
        if (word & before & HIGHS) non_ascii = true;
      }
      return p + index;
    }
    if constexpr (TRACK_NON_ASCII) {
      if (word & HIGHS) non_ascii = true;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const auto byte = static_cast<uint8_t>(*p);
    if (is_string_special(byte)) return p;
    if constexpr (TRACK_NON_ASCII) {
      if (byte >= 0x80) non_ascii = true;
    }
  }
  return end;
}

inline const char* find_string_special(const char* p, const char* end) {
  bool unused = false;
  return find_string_special<false>(p, end, unused);
}

// Eight bytes as one little-endian word, the first byte lowest: a mask with
// the top bit set in each byte that is not an ASCII digit. The addition may
// carry out of a byte from 0xFA up, which is flagged itself, so carries touch
// only bytes above a flagged one and the lowest flag is exact.
inline uint64_t non_digit_bytes(uint64_t chunk) {
  constexpr uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ULL;
  const uint64_t nibbles = (chunk & HIGH_NIBBLES) | (((chunk + 0x0606060606060606ULL) & HIGH_NIBBLES) >> 4);
  // 0x33 exactly for '0' to '9'; a byte is flagged when any bit differs.
  const uint64_t differs = nibbles ^ 0x3333333333333333ULL;
  constexpr uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7FULL;
  return (differs | ((differs & LOW_SEVEN) + LOW_SEVEN)) & ~LOW_SEVEN;
}

// The value of eight digit bytes, the first byte the most significant digit;
// zero bytes in front count as leading zeros.
inline uint64_t eight_digits_value(uint64_t chunk) {
  chunk = ((chunk & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;           // pairs of digits
  chunk = ((chunk & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;       // groups of four
  return ((chunk & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;  // all eight
}

// The number of ',' in [p, end) before the first ']', or none without a ']'.
// Sizes a list of ids before it is read.
inline std::optional<size_t> commas_before_bracket(const char* p, const char* end) {
  size_t commas = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i bracket = _mm_set1_epi8(']');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned commas_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
    const unsigned bracket_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bracket)));
    if (bracket_mask != 0) {
      const unsigned before = (1u << __builtin_ctz(bracket_mask)) - 1;
      return commas + static_cast<size_t>(__builtin_popcount(commas_mask & before));
    }
    commas += static_cast<size_t>(__builtin_popcount(commas_mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == ']') return commas;
    if (*p == ',') ++commas;
  }
  return std::nullopt;
}

}  // namespace varnox::json

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_SCAN_H_
