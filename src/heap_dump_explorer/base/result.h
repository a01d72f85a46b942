// The result of every fallible operation of the store and the analysis.
//
// Nothing in these layers throws: an operation returns either its value or
// the error that ended it, and the first error ends an operation. The error
// type is the narrowest that covers the operation's failures: `JsonError` for
// the record readers, `StoreError` for storage operations and the decoders,
// `Error` for the operations that also fail with a message of their own (the
// import, the pass, the searches). A narrower error converts implicitly into
// `Error`, so `return std::unexpected(std::move(result.error()));` passes one
// on unchanged. Violated invariants are the one exception (internal_failure.h).

#ifndef VARNOX_HEAP_DUMP_EXPLORER_BASE_RESULT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_BASE_RESULT_H_

#include <expected>

namespace varnox {

class Error;  // store/error.h

template <typename T, typename E = Error>
using Result = std::expected<T, E>;

using Status = Result<void>;

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_BASE_RESULT_H_
