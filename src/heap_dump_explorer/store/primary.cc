/*
 * Stores and reads the records of primary as JSON under 8-byte id keys. The three getters share
 * one path: they encode the id, fetch the raw bytes with get_bytes, and decode them into the
 * requested view. They differ only in how much of the record that view decodes. A failed read, a
 * missing key and bad JSON stay distinct: a StoreError, an empty optional, and a Decoding
 * StoreError carrying the JSON reader's text.
 */
#include "heap_dump_explorer/store/primary.h"

#include <utility>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/tables.h"

namespace varnox {
namespace {

// This is only the string's starting capacity; a longer record grows it as usual.
constexpr size_t ENCODE_BUFFER_RESERVE = 128;

template <typename View>
Result<View, StoreError> decoded(Result<View, JsonError> read) {
  // The JsonError becomes a Decoding StoreError whose message is the reader's display text, so
  // every getter returns a single error type.
  if (!read) return std::unexpected(StoreError::decoding(read.error().to_string()));
  return std::move(*read);
}

// Reads the stored bytes of `id` and decodes them in place with `decode`.
template <typename View, typename Decode>
Result<std::optional<View>, StoreError> get_record(const Transaction& txn, const DatabaseHandle& primary, ObjectId id,
                                                   Decode decode) {
  const IdCodec::Bytes key = IdCodec::encode(id);
  // The returned view points into LMDB's memory and is valid only within txn, so decode runs on it
  // here, before the transaction can end.
  Result<std::optional<std::string_view>, StoreError> bytes = get_bytes(txn, primary, {key.data(), key.size()});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing key is not an error: it returns an empty optional and decode is never called.
  if (!*bytes) return std::nullopt;
  Result<View, StoreError> view = decode(**bytes);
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

Result<RawObjectRecord, StoreError> RecordJsonCodec::decode_raw_object_record(std::string_view bytes) {
  return decoded(raw_object_record_from_json(bytes));
}

Result<ObjectRecordNoValue, StoreError> RecordJsonCodec::decode_object_record_no_value(std::string_view bytes) {
  return decoded(object_record_no_value_from_json(bytes));
}

Result<ObjectSummary, StoreError> RecordJsonCodec::decode_object_summary(std::string_view bytes) {
  return decoded(object_summary_from_json(bytes));
}

Result<std::optional<RawObjectRecord>, StoreError> get_raw_object_record(const Transaction& txn,
                                                                         const DatabaseHandle& primary, ObjectId id) {
  return get_record<RawObjectRecord>(txn, primary, id, RecordJsonCodec::decode_raw_object_record);
}

Result<std::optional<ObjectRecordNoValue>, StoreError> get_object_record_no_value(const Transaction& txn,
                                                                                  const DatabaseHandle& primary,
                                                                                  ObjectId id) {
  return get_record<ObjectRecordNoValue>(txn, primary, id, RecordJsonCodec::decode_object_record_no_value);
}

Result<std::optional<ObjectSummary>, StoreError> get_object_summary(const Transaction& txn,
                                                                    const DatabaseHandle& primary, ObjectId id) {
  return get_record<ObjectSummary>(txn, primary, id, RecordJsonCodec::decode_object_summary);
}

Result<void, StoreError> put_raw_object_record(WriteTransaction& txn, const DatabaseHandle& primary,
                                               const RawObjectRecord& record) {
  const IdCodec::Bytes key = IdCodec::encode(record.id);
  // The JSON is built into a local string first; put_bytes is given views of the key array and of
  // this string, both alive for the call.
  const std::string value = RecordJsonCodec::encode_raw_object_record(record);
  return put_bytes(txn, primary, {key.data(), key.size()}, value);
}

}  // namespace varnox
