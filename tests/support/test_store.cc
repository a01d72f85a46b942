/*
 * Opens the tests' store on a fresh temporary directory and turns store errors into exceptions or
 * gtest failures. TestStore's accessors throw, so a fixture stops its test with the store's
 * message. write_records writes a whole batch in one transaction through write_imported_record.
 */
#include "support/test_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "heap_dump_explorer/store/transaction.h"
#include "support/record_writes.h"

namespace varnox::testing {
namespace {

HeapDumpExplorer open_or_throw(const TempDir& dir) {
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
  // Throws because a constructor cannot return the error.
  if (!explorer) throw std::runtime_error("open_explorer: " + explorer.error().to_string());
  return std::move(*explorer);
}

}  // namespace

// dir is declared before explorer in TestStore, so the directory already exists when open_or_throw
// reads its path.
TestStore::TestStore() : explorer(open_or_throw(dir)) {}

WriteTransaction TestStore::write() const {
  Result<WriteTransaction, StoreError> txn = begin_write(explorer.env);
  if (!txn) throw std::runtime_error("begin_write: " + txn.error().to_string());
  return std::move(*txn);
}

ReadTransaction TestStore::read() const {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) throw std::runtime_error("begin_read: " + txn.error().to_string());
  return std::move(*txn);
}

void write_records(const HeapDumpExplorer& explorer, const std::vector<RawObjectRecord>& records) {
  Result<WriteTransaction, StoreError> txn = begin_write(explorer.env);
  // ASSERT_TRUE returns only from this void function, so a caller goes on after a failure unless
  // it checks for fatal failures.
  ASSERT_TRUE(txn) << txn.error().to_string();
  for (const RawObjectRecord& r : records) {
    Result<void, StoreError> written = write_imported_record(*txn, explorer, r);
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // The commit is reached only after every record has been written; a failing record returns
  // before it.
  Result<void, StoreError> committed = commit(std::move(*txn));
  ASSERT_TRUE(committed) << committed.error().to_string();
}

RawObjectRecord record(ObjectId id, std::string type, std::vector<ObjectId> references, uint64_t size) {
  return RawObjectRecord{.id = id, .type = std::move(type), .references = std::move(references), .size = size};
}

}  // namespace varnox::testing
