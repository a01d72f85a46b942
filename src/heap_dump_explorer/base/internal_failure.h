// Internal failures: violated invariants detected at run time.
//
// They are not error values. An internal failure unwinds to the entry point
// of the caller (the Python boundary turns it into `PanicException`); every
// transaction, cursor and record on the way is released by its owner. Error
// values never take this road.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_BASE_INTERNAL_FAILURE_H_
#define VARNOX_HEAP_DUMP_EXPLORER_BASE_INTERNAL_FAILURE_H_

#include <stdexcept>
#include <string>

namespace varnox {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void internal_failure(const std::string& text) { throw InternalFailure(text); }

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_BASE_INTERNAL_FAILURE_H_
