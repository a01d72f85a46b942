// `RecordJsonCodec` and the point reads and the put of `primary`.
//
// A read hands the view's reader the bytes LMDB returns inside the
// transaction, without copying them first; a JsonError becomes the Decoding
// StoreError "error while decoding: {display text}".

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_PRIMARY_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_PRIMARY_H_

#include <optional>
#include <string>
#include <string_view>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {

struct RecordJsonCodec {
  // A new buffer with room for 128 bytes, filled by raw_object_record_to_json.
  static std::string encode_raw_object_record(const RawObjectRecord& record);

  static Result<RawObjectRecord, StoreError> decode_raw_object_record(std::string_view bytes);
  static Result<ObjectRecordNoValue, StoreError> decode_object_record_no_value(std::string_view bytes);
  static Result<ObjectSummary, StoreError> decode_object_summary(std::string_view bytes);
};

Result<std::optional<RawObjectRecord>, StoreError> get_raw_object_record(const Transaction& txn,
                                                                         const DatabaseHandle& primary, ObjectId id);
Result<std::optional<ObjectRecordNoValue>, StoreError> get_object_record_no_value(const Transaction& txn,
                                                                                  const DatabaseHandle& primary,
                                                                                  ObjectId id);
Result<std::optional<ObjectSummary>, StoreError> get_object_summary(const Transaction& txn,
                                                                    const DatabaseHandle& primary, ObjectId id);
// Replaces a record stored under the same id.
Result<void, StoreError> put_raw_object_record(WriteTransaction& txn, const DatabaseHandle& primary,
                                               const RawObjectRecord& record);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_PRIMARY_H_
