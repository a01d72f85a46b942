/*
 * Answers the read queries over the store. Each query except `load_object_summary` begins its own
 * read transaction, looks rows up through the table helpers, and turns object ids into
 * `ObjectSummary` values with `load_object_summary` inside that same transaction. The paged
 * listings go through `page_of`, which opens one type's member cursor and passes it to `load_page`
 * with a `PageWindow` built from the optional page number. Counts and page counts are read from
 * the `type_summaries` rows, not from the member tables. `get_object` gathers referrer ids first,
 * then loads the summaries of referrers and references.
 */
#include "heap_dump_explorer/queries/queries.h"

#include <string>

#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/tables.h"

namespace varnox {
namespace {

// Positions 0-based from p*1000 to p*1000+999; the product is taken exactly,
// so a page beyond the entries is empty however large p is.
struct PageWindow {
  // Entries to step past before collecting; 0 when no page is asked for.
  uint64_t first = 0;
  // Entries to collect; the UINT64_MAX default lets an unpaged listing run until the cursor ends.
  uint64_t length = UINT64_MAX;
  // Set when the page's first position cannot be represented, so `load_page` returns an empty list
  // without touching the cursor.
  bool beyond_any_index = false;

  static PageWindow of(std::optional<uint64_t> page) {
    if (!page) return PageWindow{};
    // No key can hold more than 2^64 - 1 entries.
    if (*page > UINT64_MAX / OBJECTS_PER_PAGE) return PageWindow{.beyond_any_index = true};
    // For example, page 3 gives first 3000 and length 1000, so positions 3000 to 3999.
    return PageWindow{.first = *page * OBJECTS_PER_PAGE, .length = OBJECTS_PER_PAGE};
  }
};

// Steps `cursor` with `step` over one key's entries, skipping the window's
// first entries without loading their records, then loads a summary for
// each chosen id.
template <typename Step, typename IdOf>
Result<std::vector<ObjectSummary>, StoreError> load_page(const ReadTransaction& txn, const HeapDumpExplorer& explorer,
                                                         Cursor& cursor, const PageWindow& window, Step step,
                                                         IdOf id_of) {
  std::vector<ObjectSummary> summaries;
  if (window.beyond_any_index) return summaries;
  // Skipped entries only move the cursor; if the key's entries end inside the skip, the page is
  // empty rather than an error.
  for (uint64_t skipped = 0; skipped < window.first; ++skipped) {
    auto entry = step(cursor);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return summaries;
  }
  std::vector<ObjectId> ids;
  // Collection stops at the window's length or at the end of the key's entries, whichever comes
  // first.
  while (ids.size() < window.length) {
    auto entry = step(cursor);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    ids.push_back(id_of(**entry));
  }
  summaries.reserve(ids.size());
  // Records are read only after the cursor walk has finished, and the first failing summary fails
  // the whole page.
  for (ObjectId id : ids) {
    Result<ObjectSummary, StoreError> summary = load_object_summary(txn, explorer, id);
    if (!summary) return std::unexpected(summary.error());
    summaries.push_back(std::move(*summary));
  }
  return summaries;
}

template <typename Step, typename IdOf>
Result<std::vector<ObjectSummary>, StoreError> page_of(const HeapDumpExplorer& explorer, const DatabaseHandle& db,
                                                       const TypeSelector& type, std::optional<uint64_t> page,
                                                       Step step, IdOf id_of) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(txn.error());
  Result<std::optional<Cursor>, StoreError> cursor = get_type_members(*txn, db, type);
  if (!cursor) return std::unexpected(cursor.error());
  // A type with no members has no cursor, which yields an empty page and not an error.
  if (!*cursor) return std::vector<ObjectSummary>{};
  return load_page(*txn, explorer, **cursor, PageWindow::of(page), step, id_of);
}

}  // namespace

Result<ObjectSummary, StoreError> load_object_summary(const Transaction& txn, const HeapDumpExplorer& explorer,
                                                      ObjectId id) {
  Result<std::optional<ObjectSummary>, StoreError> summary = get_object_summary(txn, explorer.primary, id);
  if (!summary) return std::unexpected(summary.error());
  // A missing record becomes a Decoding error, so every caller that follows a stored id treats an
  // absent target as a fault.
  if (!*summary) return std::unexpected(StoreError::decoding(missing_record_text(id)));
  return std::move(**summary);
}

Result<uint64_t, StoreError> count_for_type(const HeapDumpExplorer& explorer, const TypeSelector& selector) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(txn.error());
  Result<std::optional<TypeSummary>, StoreError> row = get_type_summary(*txn, explorer.type_summaries, selector);
  if (!row) return std::unexpected(row.error());
  // A selector with no summary row counts as 0.
  return *row ? (*row)->count : 0;
}

Result<uint64_t, StoreError> get_page_count_for_type(const HeapDumpExplorer& explorer, const TypeSelector& typename_) {
  Result<uint64_t, StoreError> count = count_for_type(explorer, typename_);
  if (!count) return count;
  // Rounds up: 2500 entries give 2 + 1 = 3 pages, 2000 give exactly 2, and 0 gives 0.
  return *count / OBJECTS_PER_PAGE + (*count % OBJECTS_PER_PAGE != 0 ? 1 : 0);
}

Result<std::vector<std::pair<TypeSelector, TypeSummary>>, StoreError> get_type_summaries(
    const HeapDumpExplorer& explorer) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(txn.error());
  Result<Cursor, StoreError> cursor = open_cursor(*txn, explorer.type_summaries);
  if (!cursor) return std::unexpected(cursor.error());
  std::vector<std::pair<TypeSelector, TypeSummary>> rows;
  for (;;) {
    auto row = next_type_summary_row(*cursor);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  return rows;
}

Result<std::vector<ObjectSummary>, StoreError> get_objects_by_type(const HeapDumpExplorer& explorer,
                                                                   const TypeSelector& typename_,
                                                                   std::optional<uint64_t> page) {
  // Member entries pair the selector with an id; only the id is kept.
  return page_of(explorer, explorer.types, typename_, page, next_type_member,
                 [](const std::pair<TypeSelector, ObjectId>& entry) { return entry.second; });
}

Result<std::vector<ObjectSummary>, StoreError> get_objects_by_type_ordered_by_size(const HeapDumpExplorer& explorer,
                                                                                   const TypeSelector& type,
                                                                                   bool subtree_size,
                                                                                   std::optional<uint64_t> page) {
  // The flag picks which per-type size index supplies the order; both store `SizeIndexEntry`
  // values whose `id` is kept.
  const DatabaseHandle& index = subtree_size ? explorer.types_subtree_size_index : explorer.types_size_index;
  return page_of(explorer, index, type, page, next_size_index_dup,
                 [](const std::pair<TypeSelector, SizeIndexEntry>& entry) { return entry.second.id; });
}

Result<std::optional<ObjectRecord>, StoreError> get_object(const HeapDumpExplorer& explorer, ObjectId obj_id) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(txn.error());
  Result<std::optional<RawObjectRecord>, StoreError> stored = get_raw_object_record(*txn, explorer.primary, obj_id);
  if (!stored) return std::unexpected(stored.error());
  // An absent requested object is an empty result, unlike an absent referrer or reference, which
  // fails through `load_object_summary`.
  if (!*stored) return std::nullopt;
  RawObjectRecord& record = **stored;

  std::vector<ObjectId> referrer_ids;
  {
    Result<std::optional<Cursor>, StoreError> cursor = get_referrer_ids(*txn, explorer.referrers, obj_id);
    if (!cursor) return std::unexpected(cursor.error());
    if (*cursor) {
      for (;;) {
        auto entry = next_referrer_id(**cursor);
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) break;
        referrer_ids.push_back((*entry)->second);
      }
    }
  }

  // Referrers are loaded, and their failures reported, before references.
  ObjectRecord result{.id = obj_id, .type = std::move(record.type)};
  result.referrers.reserve(referrer_ids.size());
  for (ObjectId id : referrer_ids) {
    Result<ObjectSummary, StoreError> summary = load_object_summary(*txn, explorer, id);
    if (!summary) return std::unexpected(summary.error());
    result.referrers.push_back(std::move(*summary));
  }
  result.references.reserve(record.references.size());
  for (ObjectId id : record.references) {
    Result<ObjectSummary, StoreError> summary = load_object_summary(*txn, explorer, id);
    if (!summary) return std::unexpected(summary.error());
    result.references.push_back(std::move(*summary));
  }
  // `type` was already moved into `result`; `value` and the sizes are taken only after all
  // summaries have loaded.
  result.value = std::move(record.value);
  result.size = record.size;
  result.subtree_size = record.subtree_size;
  return result;
}

}  // namespace varnox
