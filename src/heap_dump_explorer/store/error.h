// The store's error values: `StoreError`, the failure of a storage
// operation, and `Error`, the union of every failure the import, the pass
// and the searches return (base/result.h says how results carry them).

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_ERROR_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_ERROR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/json/error.h"

namespace varnox {

// A storage failure. It has no cause: its display text is the whole story.
class StoreError {
 public:
  enum class Kind : uint8_t {
    Io,                      // an OS error number, or one of our own texts
    Lmdb,                    // an LMDB return code in [-30799, -30779]
    Decoding,                // a decoder's message
    EnvironmentAlreadyOpen,  // the canonical path is open in this process
  };

  static StoreError io_errno(int errnum);
  static StoreError io_message(std::string message);
  static StoreError lmdb(int code);
  static StoreError decoding(std::string message);
  static StoreError environment_already_open();

  // Turns an LMDB return code into a StoreError: codes in LMDB's own range
  // are `Lmdb`, anything else is the OS error number LMDB passed through.
  static StoreError from_return_code(int rc);

  Kind kind() const { return kind_; }
  // The LMDB code (`Lmdb`) or the OS error number (`Io`, 0 for own texts).
  int code() const { return code_; }
  // What the kind carries: the OS's or LMDB's text, the decoder's message.
  const std::string& message() const { return message_; }

  // The display text: the message, behind "error while decoding: " for a
  // decoder's. (No encoder fails, so there is no encoding kind.)
  std::string to_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  std::string message_;
};

// "Decoding error: Missing record for ID {id}": a record that a read needs
// and the store does not hold. The searches return it as a message, the
// queries behind the decoding prefix.
std::string missing_record_text(ObjectId id);

// "the record under key {key} has ID {id}": a damaged store holds, under one
// id, the record of another. The searches return it as a decoding error.
std::string record_under_another_id_text(ObjectId key, ObjectId id);
// The same, when the record of `id` is stored under its own key too, as the
// post-import pass reports it: "..., which is stored under its own key too".
std::string record_stored_twice_text(ObjectId key, ObjectId id);

// The error value of the system: a StoreError, a message of our own that
// names the id concerned, the reader's JsonError for an import item, or a
// failure of the caller's own (such as a Python exception met while reading
// the import's items) that the caller keeps and raises itself.
class Error {
 public:
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // Marks a failure whose details stay with the caller that reported it.
  struct Foreign {
    friend bool operator==(const Foreign&, const Foreign&) = default;
  };

  Error(StoreError error) : value_(std::move(error)) {}  // NOLINT: implicit
  Error(JsonError error) : value_(std::move(error)) {}   // NOLINT: implicit
  static Error message(std::string text) { return Error(Message{std::move(text)}); }
  static Error foreign() { return Error(Foreign{}); }

  bool is_store_error() const { return std::holds_alternative<StoreError>(value_); }
  bool is_json_error() const { return std::holds_alternative<JsonError>(value_); }
  bool is_message() const { return std::holds_alternative<Message>(value_); }
  bool is_foreign() const { return std::holds_alternative<Foreign>(value_); }

  const StoreError& store_error() const { return std::get<StoreError>(value_); }
  const JsonError& json_error() const { return std::get<JsonError>(value_); }

  // The display text; empty for a foreign failure, which has none of its own.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Message message) : value_(std::move(message)) {}
  explicit Error(Foreign foreign) : value_(foreign) {}

  std::variant<StoreError, JsonError, Message, Foreign> value_;
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_ERROR_H_
