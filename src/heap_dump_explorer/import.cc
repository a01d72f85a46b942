#include "heap_dump_explorer/import.h"

#include <string>

#include "heap_dump_explorer/codecs.h"
#include "heap_dump_explorer/finish_import.h"
#include "heap_dump_explorer/record_json.h"
#include "heap_dump_explorer/tables.h"

namespace varnox {
namespace {

// Releases the source's item and iterator on every way out of the import.
class SourceCloser {
 public:
  explicit SourceCloser(ImportSource& source) : source_(source) {}
  SourceCloser(const SourceCloser&) = delete;
  SourceCloser& operator=(const SourceCloser&) = delete;
  ~SourceCloser() { close(); }

  void close() {
    if (open_) {
      open_ = false;
      source_.close();
    }
  }

 private:
  ImportSource& source_;
  bool open_ = true;
};

// Encodes into the caller's reused buffer, then writes.
StoreResult<void> write_record(WriteTransaction& txn, const HeapDumpExplorer& explorer, const RawObjectRecord& record,
                               std::string& json) {
  json.clear();
  raw_object_record_to_json(record, json);
  return write_encoded_record(txn, explorer, record, json);
}

}  // namespace

StoreResult<void> write_encoded_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                       const RawObjectRecord& record, std::string_view json) {
  const IdCodec::Bytes key = IdCodec::encode(record.id);
  if (auto put = put_bytes(txn, explorer.primary, {key.data(), key.size()}, json); !put) return put;

  for (ObjectId referenced : record.references) {
    if (auto put = put_referrer(txn, explorer.referrers, referenced, record.id); !put) return put;
  }

  const TypeSelector named = TypeSelector::named(record.type);
  const TypeSelector all_types = TypeSelector::all_types();
  if (auto put = put_type_member(txn, explorer.types, named, record.id); !put) return put;
  if (auto put = put_type_member(txn, explorer.types, all_types, record.id); !put) return put;
  const SizeIndexEntry entry{.size = record.size, .id = record.id};
  if (auto put = put_size_index_entry(txn, explorer.types_size_index, named, entry); !put) return put;
  return put_size_index_entry(txn, explorer.types_size_index, all_types, entry);
}

StoreResult<void> write_imported_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                        const RawObjectRecord& record) {
  std::string json;
  json.reserve(128);
  return write_record(txn, explorer, record, json);
}

Status import_lines(const HeapDumpExplorer& explorer, ImportSource& source, EstimatorPrecision precision,
                    size_t batch_bound) {
  // Called from inside the items of an import on this thread: waiting for
  // the writer lock that this thread itself holds would never end.
  if (explorer.env->write_held_by_this_thread()) {
    return std::unexpected(Error::message(
        "import_lines called from inside another import_lines on this explorer; finish that import first"));
  }
  // Waiting for LMDB's writer lock while holding on to the host could keep
  // the current writer from ever finishing (it may need the host to go on
  // iterating its own items), so the wait happens detached.
  std::optional<StoreResult<WriteTransaction>> began;
  source.run_detached([&] { began.emplace(begin_write(explorer.env)); });
  if (!*began) return std::unexpected(began->error());
  WriteTransaction txn = std::move(**began);

  {
    SourceCloser closer(source);
    if (Status opened = source.open(); !opened) return opened;

    // Every failure goes through `settle`, so that a store failure of the
    // writes gathered before it is reported first, as writes in item order
    // would have met it first.
    ImportBatch batch(txn, explorer, batch_bound);
    for (;;) {
      Result<std::optional<std::string_view>> item = source.next();
      if (!item) return std::unexpected(batch.settle(std::move(item.error())));
      if (!*item) break;
      std::expected<RawObjectRecord, JsonError> record = raw_object_record_from_json(**item);
      if (!record) return std::unexpected(batch.settle(std::move(record.error())));
      if (StoreResult<void> added = batch.add(*record); !added) {
        return std::unexpected(batch.settle(added.error()));
      }
    }
    closer.close();
    if (StoreResult<void> flushed = batch.flush(); !flushed) return std::unexpected(flushed.error());
  }
  if (StoreResult<void> committed = commit(std::move(txn)); !committed) return std::unexpected(committed.error());

  Status pass;
  source.run_detached([&] { pass = finish_import(explorer, precision); });
  return pass;
}

}  // namespace varnox
