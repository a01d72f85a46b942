// Point reads, writes and cursor steps on the six databases.
//
// Every operation checks that the database handle belongs to the
// transaction's environment before it touches LMDB, and returns a
// StoreError for any LMDB failure other than the absent outcome it lists.
// Puts use put flags 0: in `primary` and `type_summaries` a put replaces the
// value; in the DUPSORT databases it adds the duplicate, and a pair that is
// already stored stays stored once.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_TABLES_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_TABLES_H_

#include <optional>
#include <string_view>
#include <utility>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {

// Raw bytes, valid inside the transaction that read them.
Result<std::optional<std::string_view>, StoreError> get_bytes(const Transaction& txn, const DatabaseHandle& db,
                                                              std::string_view key);
Result<void, StoreError> put_bytes(WriteTransaction& txn, const DatabaseHandle& db, std::string_view key,
                                   std::string_view value);

Result<void, StoreError> put_referrer(WriteTransaction& txn, const DatabaseHandle& referrers, ObjectId referenced,
                                      ObjectId referrer);
Result<void, StoreError> put_type_member(WriteTransaction& txn, const DatabaseHandle& types, const TypeSelector& type,
                                         ObjectId id);
// `index` is `types_size_index` or `types_subtree_size_index`.
Result<void, StoreError> put_size_index_entry(WriteTransaction& txn, const DatabaseHandle& index,
                                              const TypeSelector& type, const SizeIndexEntry& entry);
Result<std::optional<TypeSummary>, StoreError> get_type_summary(const Transaction& txn,
                                                                const DatabaseHandle& type_summaries,
                                                                const TypeSelector& type);
Result<void, StoreError> put_type_summary(WriteTransaction& txn, const DatabaseHandle& type_summaries,
                                          const TypeSelector& type, const TypeSummary& summary);

// A cursor placed on a key of `types` or of a size index (MDB_SET); none when
// the key has no entries.
Result<std::optional<Cursor>, StoreError> get_type_members(const Transaction& txn, const DatabaseHandle& db,
                                                           const TypeSelector& type);
// A cursor placed on a referenced id of `referrers`; none without entries.
Result<std::optional<Cursor>, StoreError> get_referrer_ids(const Transaction& txn, const DatabaseHandle& referrers,
                                                           ObjectId referenced);

// Cursor steps. Each returns the next item, none at the end, or the error;
// a key is decoded before its value, so a bad key is the failure reported.

// Any database, every duplicate of every key: the stored key and value,
// valid inside the cursor's transaction.
Result<std::optional<std::pair<std::string_view, std::string_view>>, StoreError> next_raw_row(Cursor& cursor);
// All rows of `type_summaries`, in key order.
Result<std::optional<std::pair<TypeSelector, TypeSummary>>, StoreError> next_type_summary_row(Cursor& cursor);
// Every duplicate of every key of a size index.
Result<std::optional<std::pair<TypeSelector, SizeIndexEntry>>, StoreError> next_size_index_row(Cursor& cursor);
// All of `primary` in ascending id order; the JSON bytes stay undecoded and
// are valid inside the cursor's transaction.
Result<std::optional<std::pair<ObjectId, std::string_view>>, StoreError> next_primary_entry(Cursor& cursor);
// The duplicates of the key placed by `get_type_members` on a size index.
Result<std::optional<std::pair<TypeSelector, SizeIndexEntry>>, StoreError> next_size_index_dup(Cursor& cursor);
// The duplicates of the key placed by `get_type_members` on `types`.
Result<std::optional<std::pair<TypeSelector, ObjectId>>, StoreError> next_type_member(Cursor& cursor);
// The duplicates of the key placed by `get_referrer_ids`: (referenced, referrer).
Result<std::optional<std::pair<ObjectId, ObjectId>>, StoreError> next_referrer_id(Cursor& cursor);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_TABLES_H_
