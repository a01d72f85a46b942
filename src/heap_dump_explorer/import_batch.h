// The import's writes, gathered in memory and written database by database,
// each in its own key and duplicate order.
//
// Puts in item order land on random pages of growing B-trees; the same puts
// sorted walk each tree page after page. What a transaction's puts store does
// not depend on their order, with one exception kept here: of two records
// with one id, `primary` keeps the later one. Pairs gathered twice are
// written once, which is what LMDB makes of them anyway.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_IMPORT_BATCH_H_
#define VARNOX_HEAP_DUMP_EXPLORER_IMPORT_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/error.h"
#include "heap_dump_explorer/records.h"
#include "heap_dump_explorer/transaction.h"

namespace varnox {

// Bytes of gathered writes after which they are written out. The batches
// sit beside LMDB's dirty pages, which a write transaction holds in memory up
// to 512 MiB before it spills them to the file, so the import's memory stays
// within both and does not grow with the dump. Batches four times as large
// gain about a tenth on a dump of a million objects.
inline constexpr size_t IMPORT_BATCH_BOUND = size_t{128} << 20;

class ImportBatch {
 public:
  // `txn` and `explorer` must outlive the batch.
  ImportBatch(WriteTransaction& txn, const HeapDumpExplorer& explorer, size_t bound = IMPORT_BATCH_BOUND);
  ImportBatch(const ImportBatch&) = delete;
  ImportBatch& operator=(const ImportBatch&) = delete;
  ~ImportBatch();

  // Gathers the six writes of `record`, in their order. A write that LMDB
  // refuses whatever the store holds (a type key of no byte or longer than
  // LMDB's maximum key size, a record JSON longer than a value can be) ends
  // the record with LMDB's error; the writes before it stay gathered. Once
  // the gathered bytes reach the bound they are written out, and a failure
  // of those writes is returned.
  StoreResult<void> add(const RawObjectRecord& record);

  // Writes out everything gathered and empties the buffers, keeping their
  // memory for the next batch. After a failure nothing more may be written:
  // LMDB has left the transaction unusable.
  StoreResult<void> flush();

  // `failure` ends the import. The gathered writes are written out first: a
  // store failure among them would have been met before `failure` by writes
  // made in item order, so it is the one returned.
  Error settle(Error failure);

 private:
  struct PrimaryPut;
  struct ReferrerPut;
  struct TypeMemberPut;
  struct SizeEntryPut;
  class Arena;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  uint32_t intern(std::string_view type_key);
  StoreResult<void> write_primary();
  StoreResult<void> write_referrers();
  StoreResult<void> write_type_databases();

  WriteTransaction& txn_;
  const HeapDumpExplorer& explorer_;
  const size_t bound_;
  const size_t max_key_size_;

  std::unique_ptr<Arena> arena_;  // the record JSON of `primary`
  std::vector<PrimaryPut> primary_;
  std::vector<ReferrerPut> referrers_;
  std::vector<TypeMemberPut> types_;
  std::vector<SizeEntryPut> sizes_;
  // The type keys of the batch, by their index in `names_`.
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_index_;
  std::vector<std::string_view> names_;
  std::string json_;  // the record being encoded

  size_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_IMPORT_BATCH_H_
