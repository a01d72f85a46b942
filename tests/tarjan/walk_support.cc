/*
 * Test helpers that read back what a walk wrote: each opens its own read transaction on the
 * explorer's environment and drains a cursor over one table. Failures are reported as non-fatal
 * expectations, so the test fails but gets back what was read.
 */
#include "tarjan/walk_support.h"

#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/tables.h"

namespace varnox::testing {

std::map<ObjectId, RawObjectRecord> stored_records(const HeapDumpExplorer& explorer) {
  std::map<ObjectId, RawObjectRecord> records;
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  if (!txn) return records;
  Result<Cursor, StoreError> cursor = open_cursor(*txn, explorer.primary);
  EXPECT_TRUE(cursor);
  if (!cursor) return records;
  for (;;) {
    auto entry = next_primary_entry(*cursor);
    EXPECT_TRUE(entry) << entry.error().to_string();
    // Stops on a cursor error and also when the cursor yields an empty result, meaning the table
    // is exhausted.
    if (!entry || !*entry) break;
    auto record = RecordJsonCodec::decode_raw_object_record((*entry)->second);
    EXPECT_TRUE(record) << record.error().to_string();
    // A record that fails to decode is left out of the map.
    if (record) records.emplace((*entry)->first, std::move(*record));
  }
  return records;
}

std::map<ObjectId, std::optional<uint64_t>> stored_subtree_sizes(const HeapDumpExplorer& explorer) {
  std::map<ObjectId, std::optional<uint64_t>> sizes;
  // Records without a stored size stay in the map as nullopt rather than being dropped.
  for (const auto& [id, record] : stored_records(explorer)) sizes.emplace(id, record.subtree_size);
  return sizes;
}

std::vector<std::pair<std::string, SizeIndexEntry>> subtree_index_rows(const HeapDumpExplorer& explorer) {
  std::vector<std::pair<std::string, SizeIndexEntry>> rows;
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  if (!txn) return rows;
  Result<Cursor, StoreError> cursor = open_cursor(*txn, explorer.types_subtree_size_index);
  EXPECT_TRUE(cursor);
  if (!cursor) return rows;
  for (;;) {
    auto row = next_size_index_row(*cursor);
    EXPECT_TRUE(row) << row.error().to_string();
    if (!row || !*row) break;
    // The key is kept as raw bytes, and rows stay in cursor order.
    rows.emplace_back(std::string((*row)->first.key_bytes()), (*row)->second);
  }
  return rows;
}

}  // namespace varnox::testing
