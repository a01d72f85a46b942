#include "heap_dump_explorer/search/path_search.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/queries/queries.h"
#include "heap_dump_explorer/search/search_record.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {
namespace {

// Every queued id mapped to the id of the record whose references led to it;
// the start maps to none. An id is added once, when first queued, so the
// parents form a tree rooted at the start.
using Parents = std::unordered_map<ObjectId, std::optional<ObjectId>>;

Error start_id_not_found_error(ObjectId id) {
  return Error::message("Start ID " + std::to_string(id) + " not found in database");
}

Error end_id_not_found_error(ObjectId id) {
  return Error::message("End ID " + std::to_string(id) + " not found in database");
}

Error missing_record_error(ObjectId id) { return Error::message(missing_record_text(id)); }

// Follows the parents from the end back to the start, reading each summary,
// and returns them start first.
Result<std::optional<std::vector<ObjectSummary>>> build_path(const ReadTransaction& txn,
                                                             const HeapDumpExplorer& explorer,
                                                             const Parents& parents, ObjectId end_id) {
  std::vector<ObjectSummary> path;
  std::optional<ObjectId> id = end_id;
  while (id) {
    // A chain longer than the tree has nodes would be a cycle, which the
    // add-once rule of `parents` excludes.
    if (path.size() >= parents.size()) internal_failure("path search: the chain of parents does not end");
    Result<ObjectSummary, StoreError> summary = load_object_summary(txn, explorer, *id);
    if (!summary) return std::unexpected(std::move(summary.error()));
    path.push_back(std::move(*summary));
    const auto parent = parents.find(*id);
    if (parent == parents.end()) internal_failure("path search: an object on the path was never queued");
    id = parent->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

Result<std::optional<std::vector<ObjectSummary>>> find_path_between_objects(const HeapDumpExplorer& explorer,
                                                                            ObjectId start_id, ObjectId end_id,
                                                                            const ObjectIdSet& avoiding_ids) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  if (!txn) return std::unexpected(std::move(txn.error()));

  // Records wait whole, so an expansion needs no second read.
  std::deque<ObjectRecordNoValue> path_queue;

  // The start is read before the end, so an absent start is what is reported
  // whatever the state of the end.
  auto start = read_search_record(*txn, explorer.primary, start_id);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!*start) return std::unexpected(start_id_not_found_error(start_id));
  path_queue.push_back(std::move(**start));

  auto end = read_search_record(*txn, explorer.primary, end_id);
  if (!end) return std::unexpected(std::move(end.error()));
  if (!*end) return std::unexpected(end_id_not_found_error(end_id));
  const std::optional<uint64_t> end_subtree_size = (*end)->subtree_size;

  Parents parents;
  parents.emplace(start_id, std::nullopt);
  // Ids never read again: cut records and referenced modules.
  ObjectIdSet dead_ends;

  while (!path_queue.empty()) {
    ObjectRecordNoValue cur = std::move(path_queue.front());
    path_queue.pop_front();

    // An object whose whole subtree is smaller than the end cannot reach it.
    // The start is not spared, and equal sizes are not cut.
    if (cur.subtree_size && end_subtree_size && *cur.subtree_size < *end_subtree_size) {
      dead_ends.insert(cur.id);
      continue;
    }
    if (cur.id == end_id) return build_path(*txn, explorer, parents, end_id);

    for (ObjectId referenced : cur.references) {
      if (dead_ends.contains(referenced) || avoiding_ids.contains(referenced)) continue;
      // Every reference that is not spared above is read, also one already
      // queued, so a reference to a missing record always fails the search.
      Result<std::optional<ObjectRecordNoValue>, StoreError> record =
          read_search_record(*txn, explorer.primary, referenced);
      if (!record) return std::unexpected(std::move(record.error()));
      if (!*record) return std::unexpected(missing_record_error(referenced));
      if ((*record)->type == MODULE_TYPE_NAME) {
        dead_ends.insert(referenced);
        continue;
      }
      // The first discovery wins, which makes the path a shortest one and,
      // among those, the first found in queue and reference order.
      if (!parents.try_emplace(referenced, cur.id).second) continue;
      path_queue.push_back(std::move(**record));
    }
  }
  return std::nullopt;
}

}  // namespace varnox
