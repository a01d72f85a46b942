// UTF-8 validation with the positions of the first fault.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_UTF8_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_UTF8_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnox {

struct Utf8Fault {
  size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3); none when the text ends inside
  // a sequence that could still have been completed.
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
};

// None when `bytes` is valid UTF-8 (surrogates and code points above
// U+10FFFF are invalid, as are overlong forms).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_UTF8_H_
