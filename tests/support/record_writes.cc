/*
 * Writes one record's store entries directly, one put after another in the import's order. Tests
 * build stores with them and compare those with the import's sorted batches. write_imported_record
 * encodes the record to JSON and passes it to write_encoded_record, which does the writes inside
 * the caller's transaction and leaves the commit to the caller. put_primary_bytes instead begins,
 * writes and commits a transaction of its own.
 */
#include "support/record_writes.h"

#include <string>
#include <utility>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/tables.h"

namespace varnox::testing {

Result<void, StoreError> write_imported_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                               const RawObjectRecord& record) {
  std::string json;
  json.reserve(128);
  raw_object_record_to_json(record, json);
  return write_encoded_record(txn, explorer, record, json);
}

Result<void, StoreError> write_encoded_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                              const RawObjectRecord& record, std::string_view json) {
  const IdCodec::Bytes key = IdCodec::encode(record.id);
  // The first failing put is returned as it is and the later writes are skipped; nothing here
  // commits, so the caller decides what becomes of the transaction.
  if (auto put = put_bytes(txn, explorer.primary, {key.data(), key.size()}, json); !put) return put;

  // put_referrer is called once per listed reference, repeats included.
  for (ObjectId referenced : record.references) {
    if (auto put = put_referrer(txn, explorer.referrers, referenced, record.id); !put) return put;
  }

  const TypeSelector named = TypeSelector::named(record.type);
  const TypeSelector all_types = TypeSelector::all_types();
  if (auto put = put_type_member(txn, explorer.types, named, record.id); !put) return put;
  if (auto put = put_type_member(txn, explorer.types, all_types, record.id); !put) return put;
  // One entry goes under both selectors, so both size listings hold the record.
  const SizeIndexEntry entry{.size = record.size, .id = record.id};
  if (auto put = put_size_index_entry(txn, explorer.types_size_index, named, entry); !put) return put;
  return put_size_index_entry(txn, explorer.types_size_index, all_types, entry);
}

Result<void, StoreError> put_primary_bytes(const HeapDumpExplorer& explorer, ObjectId id, std::string_view bytes) {
  Result<WriteTransaction, StoreError> txn = begin_write(explorer.env);
  if (!txn) return std::unexpected(std::move(txn.error()));
  const IdCodec::Bytes key = IdCodec::encode(id);
  // A failed put returns before commit is reached.
  if (auto put = put_bytes(*txn, explorer.primary, {key.data(), key.size()}, bytes); !put) return put;
  return commit(std::move(*txn));
}

}  // namespace varnox::testing
