// Which characters the reader's fault texts show as they are.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_PRINTABLE_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_PRINTABLE_H_

namespace varnox {

// False for control, format, surrogate, private-use and unassigned code
// points, for separators other than the space, and for combining marks: a
// fault text writes those as `\u{..}` so that it stays readable.
bool is_printable(char32_t code_point);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_PRINTABLE_H_
