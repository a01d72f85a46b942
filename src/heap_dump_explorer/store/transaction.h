// RAII transactions and cursors.
//
// A transaction that is not committed is aborted when its owner lets go of
// it, on every path; a cursor is closed before its transaction ends (callers
// keep cursors in a narrower scope than their transaction). Transactions
// borrow the environment for the length of one call and never outlive the
// explorer that holds it.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_TRANSACTION_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_TRANSACTION_H_

#include <lmdb.h>

#include <memory>

#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : env_(other.env_), txn_(other.txn_), writes_(other.writes_) {
    other.txn_ = nullptr;
  }
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { abort(); }

  MDB_txn* raw() const { return txn_; }
  const Environment* env() const { return env_; }

  // Checks that `db` was opened in this transaction's environment; a
  // mismatch is an internal failure.
  void check_handle(const DatabaseHandle& db) const;

  // Ends the transaction without committing. Idempotent.
  void abort();

 protected:
  Transaction(const Environment* env, MDB_txn* txn, bool writes);

  // Ends the transaction's hold on the environment's writer mark.
  void release_writer();

  const Environment* env_;
  MDB_txn* txn_;
  bool writes_;

  friend Result<void, StoreError> commit(class WriteTransaction&& txn);
};

// A read-only snapshot; never committed.
class ReadTransaction : public Transaction {
 private:
  friend Result<ReadTransaction, StoreError> begin_read(const std::shared_ptr<Environment>& env);
  ReadTransaction(const Environment* env, MDB_txn* txn) : Transaction(env, txn, false) {}
};

// While it lives, `write_held_by_this_thread()` of its environment is true
// on the thread that began it.
class WriteTransaction : public Transaction {
 private:
  friend Result<WriteTransaction, StoreError> begin_write(const std::shared_ptr<Environment>& env);
  WriteTransaction(const Environment* env, MDB_txn* txn) : Transaction(env, txn, true) {}
};

Result<ReadTransaction, StoreError> begin_read(const std::shared_ptr<Environment>& env);
// Waits while another write transaction of the environment is active.
Result<WriteTransaction, StoreError> begin_write(const std::shared_ptr<Environment>& env);
// After a failed commit the transaction is gone and nothing of it persists.
Result<void, StoreError> commit(WriteTransaction&& txn);

class Cursor {
 public:
  Cursor(Cursor&& other) noexcept : cursor_(other.cursor_), stepped_(other.stepped_) { other.cursor_ = nullptr; }
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { close(); }

  MDB_cursor* raw() const { return cursor_; }
  void close();

  // Whether a step has moved the cursor yet: the first step of a scan uses
  // MDB_FIRST (or MDB_FIRST_DUP), every later one MDB_NEXT (MDB_NEXT_DUP).
  bool stepped() const { return stepped_; }
  void mark_stepped() { stepped_ = true; }

 private:
  friend Result<Cursor, StoreError> open_cursor(const Transaction& txn, const DatabaseHandle& db);
  explicit Cursor(MDB_cursor* cursor) : cursor_(cursor) {}

  MDB_cursor* cursor_;
  bool stepped_ = false;
};

Result<Cursor, StoreError> open_cursor(const Transaction& txn, const DatabaseHandle& db);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_TRANSACTION_H_
