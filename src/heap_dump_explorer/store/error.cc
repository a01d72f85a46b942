#include "heap_dump_explorer/store/error.h"

#include <lmdb.h>

#include <cstring>

namespace varnox {
namespace {

constexpr int kFirstLmdbCode = -30799;  // MDB_KEYEXIST
constexpr int kLastLmdbCode = -30779;   // MDB_PROBLEM

// MDB_PROBLEM is newer than some LMDB builds; those would hand its code to
// strerror, so its text is kept here.
constexpr int kMdbProblem = -30779;
constexpr const char* kMdbProblemText = "MDB_PROBLEM: Unexpected problem - txn should abort";

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace

StoreError StoreError::io_errno(int errnum) { return StoreError(Kind::kIo, errnum, os_error_text(errnum)); }

StoreError StoreError::io_message(std::string message) { return StoreError(Kind::kIo, 0, std::move(message)); }

StoreError StoreError::lmdb(int code) {
  std::string text = code == kMdbProblem ? kMdbProblemText : mdb_strerror(code);
  return StoreError(Kind::kLmdb, code, std::move(text));
}

StoreError StoreError::decoding(std::string message) { return StoreError(Kind::kDecoding, 0, std::move(message)); }

StoreError StoreError::environment_already_open() {
  return StoreError(Kind::kEnvironmentAlreadyOpen, 0,
                    "environment already open in this program; close it to be able to open it again "
                    "with different options");
}

StoreError StoreError::from_return_code(int rc) {
  if (rc >= kFirstLmdbCode && rc <= kLastLmdbCode) return lmdb(rc);
  return io_errno(rc);
}

std::string StoreError::to_string() const {
  return kind_ == Kind::kDecoding ? "error while decoding: " + message_ : message_;
}

std::string missing_record_text(ObjectId id) { return "Decoding error: Missing record for ID " + std::to_string(id); }

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const StoreError& e) const { return e.to_string(); }
    std::string operator()(const JsonError& e) const { return e.to_string(); }
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const Foreign&) const { return {}; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace varnox
