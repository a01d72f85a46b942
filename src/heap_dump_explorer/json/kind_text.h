// The texts that name a value found in the wrong place, as in
// "invalid type: floating point `1.5`, expected u64".

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_KIND_TEXT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_KIND_TEXT_H_

#include <string>
#include <string_view>

namespace varnox::json {

// The shortest digits that read back as `value`: plain notation with at least
// one digit after the point while the decimal exponent of the first
// significant digit is in [-5, 15] ("0.0", "-0.0", "100000.0", "0.00001"),
// scientific otherwise ("1.8446744073709552e+19", "1e-7"). `value` is finite.
std::string double_text(double value);

// `utf8` (valid UTF-8) between quotation marks: '"' and '\\' get a backslash,
// tab, CR, LF and NUL are "\t", "\r", "\n" and "\0", any other character
// that is not printable is "\u{hex}", and the rest is copied.
std::string quoted_string_text(std::string_view utf8);

}  // namespace varnox::json

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_KIND_TEXT_H_
