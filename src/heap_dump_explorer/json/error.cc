/*
 * Formats a reader fault as its message followed by where it was found.
 */
#include "heap_dump_explorer/json/error.h"

namespace varnox {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace varnox
