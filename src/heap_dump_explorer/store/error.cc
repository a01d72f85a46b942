/*
 * Builds the display texts of StoreError and Error. Return codes are split by range: LMDB's own
 * codes take LMDB's text, and anything else is treated as an OS error number, shown with the OS's
 * text and the number. The free functions build the fixed texts for a missing or misplaced record.
 * Error::to_string dispatches on whichever alternative its variant holds.
 */
#include "heap_dump_explorer/store/error.h"

#include <lmdb.h>

#include <cstring>

namespace varnox {
namespace {

constexpr int FIRST_LMDB_CODE = -30799;  // MDB_KEYEXIST
constexpr int LAST_LMDB_CODE = -30779;   // MDB_PROBLEM

// MDB_PROBLEM is newer than some LMDB builds; those would hand its code to
// strerror, so its text is kept here.
constexpr int MDB_PROBLEM_CODE = -30779;
constexpr const char* MDB_PROBLEM_TEXT = "MDB_PROBLEM: Unexpected problem - txn should abort";

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // The number follows the text, so the exact code stays visible, for example " (os error 13)".
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace

StoreError StoreError::io_errno(int errnum) { return StoreError(Kind::Io, errnum, os_error_text(errnum)); }

StoreError StoreError::io_message(std::string message) { return StoreError(Kind::Io, 0, std::move(message)); }

StoreError StoreError::lmdb(int code) {
  std::string text = code == MDB_PROBLEM_CODE ? MDB_PROBLEM_TEXT : mdb_strerror(code);
  return StoreError(Kind::Lmdb, code, std::move(text));
}

StoreError StoreError::decoding(std::string message) { return StoreError(Kind::Decoding, 0, std::move(message)); }

StoreError StoreError::environment_already_open() {
  return StoreError(Kind::EnvironmentAlreadyOpen, 0,
                    "environment already open in this program; close it to be able to open it again "
                    "with different options");
}

StoreError StoreError::from_return_code(int rc) {
  // Both bounds are inclusive: -30799 and -30779 become Lmdb, while -30800 or any positive errno
  // becomes Io with the OS's text.
  if (rc >= FIRST_LMDB_CODE && rc <= LAST_LMDB_CODE) return lmdb(rc);
  return io_errno(rc);
}

std::string StoreError::to_string() const {
  // Only Decoding gets a prefix: the message "x" displays as "error while decoding: x", and the
  // other kinds show their message alone.
  return kind_ == Kind::Decoding ? "error while decoding: " + message_ : message_;
}

// This text carries its own "Decoding error: " prefix; id 42 gives "Decoding error: Missing record
// for ID 42".
std::string missing_record_text(ObjectId id) { return "Decoding error: Missing record for ID " + std::to_string(id); }

std::string record_under_another_id_text(ObjectId key, ObjectId id) {
  return "the record under key " + std::to_string(key) + " has ID " + std::to_string(id);
}

std::string record_stored_twice_text(ObjectId key, ObjectId id) {
  // Built on the shorter text so both share one opening: key 3 and id 9 give "the record under key
  // 3 has ID 9, which is stored under its own key too".
  return record_under_another_id_text(key, id) + ", which is stored under its own key too";
}

std::string Error::to_string() const {
  // std::visit needs a branch for every alternative of the variant, so a new kind of error must
  // add one here or the code will not compile.
  struct Visitor {
    std::string operator()(const StoreError& e) const { return e.to_string(); }
    std::string operator()(const JsonError& e) const { return e.to_string(); }
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const Foreign&) const { return {}; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace varnox
