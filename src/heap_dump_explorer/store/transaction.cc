/*
 * Manages LMDB transactions and cursors as move-only owners: each object holds one raw handle and
 * ends it in its destructor unless a move or commit has cleared the pointer first, so exactly one
 * object ends a given handle. A write transaction stores its thread's id in the environment's
 * writer mark when built and clears that mark when aborted or committed. begin_read and
 * begin_write create the transactions, commit consumes a write transaction, and open_cursor checks
 * the handle before opening a cursor on the transaction.
 */
#include "heap_dump_explorer/store/transaction.h"

#include "heap_dump_explorer/base/internal_failure.h"

namespace varnox {

Transaction::Transaction(const Environment* env, MDB_txn* txn, bool writes) : env_(env), txn_(txn), writes_(writes) {
  if (writes_) env_->writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // Ends whatever this object held, including its writer mark, before taking over the other's
    // handle, so the old transaction is not leaked.
    abort();
    env_ = other.env_;
    txn_ = other.txn_;
    writes_ = other.writes_;
    // Clearing the source's handle makes its destructor's abort a no-op.
    other.txn_ = nullptr;
  }
  return *this;
}

void Transaction::release_writer() {
  if (writes_) env_->writer_.store(std::thread::id(), std::memory_order_relaxed);
}

void Transaction::check_handle(const DatabaseHandle& db) const {
  if (db.env_identity != env_) internal_failure("database handle used in a transaction of another environment");
}

void Transaction::abort() {
  if (txn_ != nullptr) {
    // The mark is cleared while LMDB's write lock is still held, so a thread that begins the next
    // write cannot have its freshly stored mark wiped by this one.
    release_writer();
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
}

Result<ReadTransaction, StoreError> begin_read(const std::shared_ptr<Environment>& env) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env->raw(), nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return ReadTransaction(env.get(), txn);
}

Result<WriteTransaction, StoreError> begin_write(const std::shared_ptr<Environment>& env) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env->raw(), nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return WriteTransaction(env.get(), txn);
}

Result<void, StoreError> commit(WriteTransaction&& txn) {
  MDB_txn* raw = txn.txn_;
  txn.txn_ = nullptr;  // mdb_txn_commit frees the transaction, also on failure
  // Cleared before the commit releases LMDB's write lock, for the same reason as in abort.
  txn.release_writer();
  int rc = mdb_txn_commit(raw);
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return {};
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    close();
    cursor_ = other.cursor_;
    // The stepped flag travels with the cursor, so a moved cursor continues with MDB_NEXT or
    // MDB_NEXT_DUP rather than restarting.
    stepped_ = other.stepped_;
    other.cursor_ = nullptr;
  }
  return *this;
}

void Cursor::close() {
  if (cursor_ != nullptr) {
    mdb_cursor_close(cursor_);
    cursor_ = nullptr;
  }
}

Result<Cursor, StoreError> open_cursor(const Transaction& txn, const DatabaseHandle& db) {
  txn.check_handle(db);
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.raw(), db.dbi, &cursor);
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return Cursor(cursor);
}

}  // namespace varnox
