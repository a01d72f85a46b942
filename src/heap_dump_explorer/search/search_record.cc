/*
 * Adds one check to the record read of primary.cc; a read error or a missing record passes through
 * unchanged.
 */
#include "heap_dump_explorer/search/search_record.h"

#include <utility>

#include "heap_dump_explorer/store/primary.h"

namespace varnox {

Result<std::optional<ObjectRecordNoValue>, StoreError> read_search_record(const ReadTransaction& txn,
                                                                         const DatabaseHandle& primary, ObjectId id) {
  Result<std::optional<ObjectRecordNoValue>, StoreError> record = get_object_record_no_value(txn, primary, id);
  // Only a found record is checked: key 5 holding a record with id 7 fails, while no record stays
  // none.
  if (record && record->has_value() && (*record)->id != id) {
    return std::unexpected(StoreError::decoding(record_under_another_id_text(id, (*record)->id)));
  }
  return record;
}

}  // namespace varnox
