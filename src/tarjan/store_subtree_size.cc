/*
 * Builds the decoding errors raised when an object's record is missing under its own id or is
 * found under another key.
 */
#include "tarjan/store_subtree_size.h"

#include <string>
#include <utility>

namespace varnox {

StoreError missing_node_record(ObjectId id) {
  return StoreError::decoding("Missing record for node ID " + std::to_string(id));
}

StoreError misplaced_record(const Transaction& txn, const DatabaseHandle& primary, ObjectId key, ObjectId id) {
  Result<std::optional<ObjectRecordNoValue>, StoreError> own = get_object_record_no_value(txn, primary, id);
  if (!own) return std::move(own.error());
  // Anything else at key `id`, whether nothing or a record with yet another id, counts as `id`
  // having no record of its own.
  if (own->has_value() && (*own)->id == id) return StoreError::decoding(record_stored_twice_text(key, id));
  return missing_node_record(id);
}

}  // namespace varnox
