// The tests' store: an explorer on a fresh directory, and records written
// the way the import writes them.
//
// A test that needs one store derives its fixture from `StoreTest`; a test
// that needs several (one per case of a table, two to compare) makes
// `TestStore`s of its own.

#ifndef VARNOX_TESTS_SUPPORT_TEST_STORE_H_
#define VARNOX_TESTS_SUPPORT_TEST_STORE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/temp_dir.h"

namespace varnox::testing {

// An explorer on a fresh directory; the directory outlives the explorer.
// A failure to open the store or to begin a transaction ends the test.
struct TestStore {
  TempDir dir;
  HeapDumpExplorer explorer;

  TestStore();

  WriteTransaction write() const;
  ReadTransaction read() const;
};

// A test with a fresh store of its own.
class StoreTest : public ::testing::Test {
 protected:
  const HeapDumpExplorer& explorer() const { return store_.explorer; }
  WriteTransaction write() const { return store_.write(); }
  ReadTransaction read() const { return store_.read(); }

  TestStore store_;
};

// Writes the records as the import does (its six writes each) in one
// transaction and commits; fails the test on any error.
void write_records(const HeapDumpExplorer& explorer, const std::vector<RawObjectRecord>& records);

// A record in one line: id, type, references, size; no value or subtree size.
RawObjectRecord record(ObjectId id, std::string type, std::vector<ObjectId> references, uint64_t size);

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUPPORT_TEST_STORE_H_
