#include "heap_dump_explorer/import/import.h"

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/pass/finish_import.h"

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

}  // namespace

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
  std::optional<Result<WriteTransaction, StoreError>> began;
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
      Result<RawObjectRecord, JsonError> record = raw_object_record_from_json(**item);
      if (!record) return std::unexpected(batch.settle(std::move(record.error())));
      if (Result<void, StoreError> added = batch.add(*record); !added) {
        return std::unexpected(batch.settle(added.error()));
      }
    }
    closer.close();
    if (Result<void, StoreError> flushed = batch.flush(); !flushed) return std::unexpected(flushed.error());
    // The last writes can take a second; what the caller asked for meanwhile
    // is still in time. Only the commit itself then runs unasked.
    if (Status go_on = source.check_interrupts(); !go_on) return go_on;
  }
  if (auto committed = commit(std::move(txn)); !committed) return std::unexpected(committed.error());

  Status pass;
  source.run_detached([&] { pass = finish_import(explorer, precision); });
  return pass;
}

}  // namespace varnox
