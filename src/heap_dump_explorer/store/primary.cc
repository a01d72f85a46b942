#include "heap_dump_explorer/store/primary.h"

#include <utility>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/tables.h"

namespace varnox {
namespace {

constexpr size_t ENCODE_BUFFER_RESERVE = 128;

template <typename View>
StoreResult<View> decoded(std::expected<View, JsonError> read) {
  if (!read) return std::unexpected(StoreError::decoding(read.error().to_string()));
  return std::move(*read);
}

// Reads the stored bytes of `id` and decodes them in place with `decode`.
template <typename View, typename Decode>
StoreResult<std::optional<View>> get_record(const Transaction& txn, const DatabaseHandle& primary, ObjectId id,
                                            Decode decode) {
  const IdCodec::Bytes key = IdCodec::encode(id);
  StoreResult<std::optional<std::string_view>> bytes = get_bytes(txn, primary, {key.data(), key.size()});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  StoreResult<View> view = decode(**bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::optional<View>(std::move(*view));
}

}  // namespace

std::string RecordJsonCodec::encode_raw_object_record(const RawObjectRecord& record) {
  std::string out;
  out.reserve(ENCODE_BUFFER_RESERVE);
  raw_object_record_to_json(record, out);
  return out;
}

StoreResult<RawObjectRecord> RecordJsonCodec::decode_raw_object_record(std::string_view bytes) {
  return decoded(raw_object_record_from_json(bytes));
}

StoreResult<ObjectRecordNoValue> RecordJsonCodec::decode_object_record_no_value(std::string_view bytes) {
  return decoded(object_record_no_value_from_json(bytes));
}

StoreResult<ObjectSummary> RecordJsonCodec::decode_object_summary(std::string_view bytes) {
  return decoded(object_summary_from_json(bytes));
}

StoreResult<std::optional<RawObjectRecord>> get_raw_object_record(const Transaction& txn,
                                                                  const DatabaseHandle& primary, ObjectId id) {
  return get_record<RawObjectRecord>(txn, primary, id, RecordJsonCodec::decode_raw_object_record);
}

StoreResult<std::optional<ObjectRecordNoValue>> get_object_record_no_value(const Transaction& txn,
                                                                          const DatabaseHandle& primary,
                                                                          ObjectId id) {
  return get_record<ObjectRecordNoValue>(txn, primary, id, RecordJsonCodec::decode_object_record_no_value);
}

StoreResult<std::optional<ObjectSummary>> get_object_summary(const Transaction& txn,
                                                            const DatabaseHandle& primary, ObjectId id) {
  return get_record<ObjectSummary>(txn, primary, id, RecordJsonCodec::decode_object_summary);
}

StoreResult<void> put_raw_object_record(WriteTransaction& txn, const DatabaseHandle& primary,
                                        const RawObjectRecord& record) {
  const IdCodec::Bytes key = IdCodec::encode(record.id);
  const std::string value = RecordJsonCodec::encode_raw_object_record(record);
  return put_bytes(txn, primary, {key.data(), key.size()}, value);
}

}  // namespace varnox
