// The record readers' error value.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_ERROR_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_ERROR_H_

#include <cstdint>
#include <string>

namespace varnox {

// A record reader's fault: a message with the line (from 1) and the column
// (from 0) of the offset at which it was found.
struct JsonError {
  std::string message;
  uint64_t line = 1;
  uint64_t column = 0;

  std::string to_string() const;  // "{message} at line {line} column {column}"

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_ERROR_H_
