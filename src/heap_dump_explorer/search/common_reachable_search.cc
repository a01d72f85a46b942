#include "heap_dump_explorer/search/common_reachable_search.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "heap_dump_explorer/search/search_heap.h"
#include "heap_dump_explorer/search/search_record.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {
namespace {

Error object_id_not_found_error(ObjectId id) {
  return Error::message("Object ID " + std::to_string(id) + " not found in database");
}

Error no_subtree_size_error(ObjectId id) { return Error::message("No subtree size in " + std::to_string(id)); }

Result<SearchEntry> search_entry_from_record(ObjectRecordNoValue record, bool side) {
  if (!record.subtree_size) return std::unexpected(no_subtree_size_error(record.id));
  return SearchEntry{
      .references = std::move(record.references),
      .id = record.id,
      .priority = *record.subtree_size,
      .side = side,
  };
}

Result<SearchEntry> start_search_entry(const ReadTransaction& txn, const HeapDumpExplorer& explorer, ObjectId id,
                                       bool side) {
  Result<std::optional<ObjectRecordNoValue>, StoreError> record = read_search_record(txn, explorer.primary, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(object_id_not_found_error(id));
  return search_entry_from_record(std::move(**record), side);
}

}  // namespace

Result<std::optional<ObjectId>> find_largest_common_reachable_object(const HeapDumpExplorer& explorer,
                                                                     ObjectId obj_id1, ObjectId obj_id2) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(std::move(txn.error()));

  SearchHeap search_heap;
  // The seeds are not tested against the module type: a module is entered
  // only when one of the two ids names it.
  Result<SearchEntry> first = start_search_entry(*txn, explorer, obj_id1, false);
  if (!first) return std::unexpected(std::move(first.error()));
  push_search_entry(search_heap, std::move(*first));
  Result<SearchEntry> second = start_search_entry(*txn, explorer, obj_id2, true);
  if (!second) return std::unexpected(std::move(second.error()));
  push_search_entry(search_heap, std::move(*second));

  // The ids each search has taken from the heap (not those merely pushed:
  // pushes are not filtered, so one id may wait in the heap several times).
  std::unordered_set<ObjectId> visited_from_first;
  std::unordered_set<ObjectId> visited_from_second;

  while (std::optional<SearchEntry> entry = pop_search_entry(search_heap)) {
    std::unordered_set<ObjectId>& own = entry->side ? visited_from_second : visited_from_first;
    const std::unordered_set<ObjectId>& other = entry->side ? visited_from_first : visited_from_second;
    if (!own.insert(entry->id).second) continue;
    if (other.contains(entry->id)) return entry->id;

    for (ObjectId referenced : entry->references) {
      Result<std::optional<ObjectRecordNoValue>, StoreError> record =
          read_search_record(*txn, explorer.primary, referenced);
      if (!record) return std::unexpected(std::move(record.error()));
      if (!*record) return std::unexpected(object_id_not_found_error(referenced));
      // Nothing is remembered of a skipped module: a later reference to it
      // reads and tests it again.
      if ((*record)->type == MODULE_TYPE_NAME) continue;
      Result<SearchEntry> next = search_entry_from_record(std::move(**record), entry->side);
      if (!next) return std::unexpected(std::move(next.error()));
      push_search_entry(search_heap, std::move(*next));
    }
  }
  return std::nullopt;
}

}  // namespace varnox
