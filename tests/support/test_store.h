// Stores for tests: an explorer on a fresh directory, and records written
// the way the import writes them.

#ifndef VARNOX_TESTS_SUPPORT_TEST_STORE_H_
#define VARNOX_TESTS_SUPPORT_TEST_STORE_H_

#include <gtest/gtest.h>

#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/temp_dir.h"

namespace varnox::testing {

// An explorer on a fresh directory; the directory outlives the explorer.
struct TestStore {
  TempDir dir;
  HeapDumpExplorer explorer;

  TestStore();
};

// A test with a fresh store and short ways to begin its transactions.
class StoreTest : public ::testing::Test {
 protected:
  WriteTransaction write();
  ReadTransaction read();
  const HeapDumpExplorer& db() const { return store_.explorer; }

  TestStore store_;
};

// Writes the records as the import does (its six writes each) in one
// transaction and commits; fails the test on any error.
void write_records(const HeapDumpExplorer& explorer, const std::vector<RawObjectRecord>& records);

// A record in one line: id, type, references, size; no value or subtree size.
RawObjectRecord record(ObjectId id, std::string type, std::vector<ObjectId> references, uint64_t size);

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUPPORT_TEST_STORE_H_
