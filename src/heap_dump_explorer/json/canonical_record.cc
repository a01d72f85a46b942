#include "heap_dump_explorer/json/canonical_record.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/json/scan.h"
#include "heap_dump_explorer/json/utf8.h"

namespace varnox {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the 8 bytes of `word` are all ASCII digits: each byte's high
// nibble is 3 and adding 6 to it carries no nibble past 9.
bool eight_digits(uint64_t word) {
  return ((word & 0xF0F0F0F0F0F0F0F0) | (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

// The value of 8 ASCII digits, the first in the lowest byte: pairs, then
// fours, then all eight combined by multiplications.
uint64_t eight_digits_value(uint64_t word) {
  word -= 0x3030303030303030;
  word = word * 10 + (word >> 8);
  constexpr uint64_t MASK = 0x000000FF000000FF;
  constexpr uint64_t MUL1 = 100 + (uint64_t{1000000} << 32);
  constexpr uint64_t MUL2 = 1 + (uint64_t{10000} << 32);
  return (((word & MASK) * MUL1) + (((word >> 16) & MASK) * MUL2)) >> 32;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer writes lowercase digits only
}

// The control bytes the writer escapes with one letter.
bool has_short_escape(int byte) {
  return byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  // A literal of the record's fixed shape; its length is known when
  // compiling, so the comparison is a few instructions.
  template <size_t N>
  bool literal(const char (&expected)[N]) {
    constexpr size_t LENGTH = N - 1;
    if (static_cast<size_t>(end_ - p_) < LENGTH || std::memcmp(p_, expected, LENGTH) != 0) return false;
    p_ += LENGTH;
    return true;
  }

  // Decimal digits without a leading zero (but "0"), at most 2^64 - 1.
  bool number(uint64_t& out) {
    const char* start = p_;
    uint64_t value = 0;
    // 19 digits stay below 10^19 < 2^64: only a 20th can overflow, and a
    // 21st always does.
    const char* no_overflow_end = end_ - p_ > 19 ? p_ + 19 : end_;
    if constexpr (std::endian::native == std::endian::little) {
      // Ids and sizes run to a dozen digits and more: eight at a time.
      uint64_t word;
      while (no_overflow_end - p_ >= 8 && (std::memcpy(&word, p_, 8), eight_digits(word))) {
        value = value * 100000000 + eight_digits_value(word);
        p_ += 8;
      }
    }
    while (p_ != no_overflow_end && is_digit(*p_)) {
      value = value * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
    }
    if (p_ != end_ && is_digit(*p_)) {
      if (__builtin_mul_overflow(value, 10, &value) ||
          __builtin_add_overflow(value, static_cast<uint64_t>(*p_ - '0'), &value)) {
        return false;
      }
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return false;
    }
    const size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    out = value;
    return true;
  }

  // A string as the writer writes it: raw bytes but '"', '\\' and the
  // control bytes, which take the writer's escapes; valid UTF-8. The escapes
  // are ASCII and stand for ASCII bytes, so the text is valid UTF-8 exactly
  // when the stored bytes are.
  bool string(std::string_view& contents, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool non_ascii = false;
    escaped = false;
    for (;;) {
      p_ = json::find_string_special<true>(p_, end_, non_ascii);
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;  // a raw control byte
      escaped = true;
      if (!escape()) return false;
    }
    contents = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return !non_ascii || is_valid_utf8(contents);
  }

 private:
  // At a backslash: one of the writer's escapes.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        p_ += 2;
        return true;
      case 'u': {
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
        const int high = hex_value(p_[4]);
        const int low = hex_value(p_[5]);
        if (high < 0 || high > 1 || low < 0) return false;
        if (has_short_escape(high * 16 + low)) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<CanonicalRecordView> read_canonical_record(std::string_view text, std::vector<ObjectId>& references) {
  const size_t references_before = references.size();
  auto refuse = [&]() -> std::optional<CanonicalRecordView> {
    references.resize(references_before);
    return std::nullopt;
  };

  CanonicalReader reader(text);
  CanonicalRecordView view;
  if (!reader.literal("{\"id\":") || !reader.number(view.id)) return refuse();
  if (!reader.literal(",\"type\":") || !reader.string(view.type, view.type_escaped)) return refuse();
  if (!reader.literal(",\"references\":[")) return refuse();
  if (!reader.literal("]")) {
    for (;;) {
      uint64_t reference = 0;
      if (!reader.number(reference)) return refuse();
      references.push_back(reference);
      if (reader.literal("]")) break;
      if (!reader.literal(",")) return refuse();
    }
  }
  if (!reader.literal(",\"value\":")) return refuse();
  if (!reader.literal("null")) {
    std::string_view value;
    bool value_escaped = false;
    if (!reader.string(value, value_escaped)) return refuse();
  }
  if (!reader.literal(",\"size\":") || !reader.number(view.size)) return refuse();
  if (!reader.literal(",\"subtree_size\":")) return refuse();
  if (!reader.literal("null")) {
    uint64_t subtree_size = 0;
    if (!reader.number(subtree_size)) return refuse();
  }
  if (!reader.literal("}") || !reader.at_end()) return refuse();
  return view;
}

std::string unescape_canonical_string(std::string_view stored) {
  std::string text;
  text.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '\\') {
      text += stored[i];
      continue;
    }
    const char letter = stored[++i];
    switch (letter) {
      case 'b': text += '\b'; break;
      case 't': text += '\t'; break;
      case 'n': text += '\n'; break;
      case 'f': text += '\f'; break;
      case 'r': text += '\r'; break;
      case 'u':
        text += static_cast<char>(hex_value(stored[i + 3]) * 16 + hex_value(stored[i + 4]));
        i += 4;
        break;
      default: text += letter;  // '"' or '\\'
    }
  }
  return text;
}

void append_with_subtree_size(std::string_view canonical, uint64_t subtree_size, std::string& out) {
  const size_t colon = canonical.rfind(':');
  if (colon == std::string_view::npos) internal_failure("a canonical record text without a ':'");
  out.append(canonical.substr(0, colon + 1));
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, subtree_size);
  out.append(digits, written.ptr);
  out += '}';
}

}  // namespace varnox
