/*
 * Implements the fixed-width codecs by shifting one byte at a time, so the stored layout does not
 * depend on the host's byte order. Ids and type summaries are little-endian, and size-index
 * entries are big-endian so that bytewise order matches numeric order. The TypeSummary and
 * SizeIndexEntry decoders reject any length but 16, with a message naming both lengths.
 */
#include "heap_dump_explorer/store/codecs.h"

#include <cstring>

#include "heap_dump_explorer/json/utf8.h"

namespace varnox {
namespace {

void store_le64(char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

uint64_t load_le64(const char* in) {
  uint64_t value = 0;
  // Casting through uint8_t first stops a byte of a signed char from sign-extending into the
  // higher bits.
  for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * i);
  return value;
}

void store_be64(char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
}

uint64_t load_be64(const char* in) {
  uint64_t value = 0;
  // Shifting the value before each byte makes the first byte the highest: bytes 00 … 00 01 02 give
  // 0x0102.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(in[i]);
  return value;
}

StoreError invalid_length(const char* what, size_t expected, size_t got) {
  return StoreError::decoding(std::string("Invalid byte length for ") + what + ": expected " +
                              std::to_string(expected) + ", got " + std::to_string(got));
}

}  // namespace

IdCodec::Bytes IdCodec::encode(ObjectId id) {
  Bytes bytes;
  store_le64(bytes.data(), id);
  return bytes;
}

Result<ObjectId, StoreError> IdCodec::decode(std::string_view bytes) {
  // A shorter input fails with a short-read text, while a longer one is accepted and only its
  // first 8 bytes are read.
  if (bytes.size() < 8) return std::unexpected(StoreError::decoding("failed to fill whole buffer"));
  return load_le64(bytes.data());
}

Result<TypeSelector, StoreError> TypeSelectorCodec::decode(std::string_view bytes) {
  // The aggregate key is tested first, so it comes back as all_types and never as a named type.
  if (bytes == ALL_TYPES_KEY) return TypeSelector::all_types();
  if (std::optional<Utf8Fault> fault = find_utf8_fault(bytes)) {
    return std::unexpected(StoreError::decoding(fault->to_string()));
  }
  return TypeSelector::named(std::string(bytes));
}

TypeSummaryCodec::Bytes TypeSummaryCodec::encode(const TypeSummary& summary) {
  Bytes bytes;
  store_le64(bytes.data(), summary.count);
  store_le64(bytes.data() + 8, summary.total_size);
  return bytes;
}

Result<TypeSummary, StoreError> TypeSummaryCodec::decode(std::string_view bytes) {
  if (bytes.size() != 16) return std::unexpected(invalid_length("TypeSummary", 16, bytes.size()));
  return TypeSummary{.count = load_le64(bytes.data()), .total_size = load_le64(bytes.data() + 8)};
}

SizeIndexEntryCodec::Bytes SizeIndexEntryCodec::encode(const SizeIndexEntry& entry) {
  Bytes bytes;
  // Inverting makes larger sizes encode as smaller bytes: size 0 becomes all 0xFF and sorts last,
  // and size 1 sorts just before it.
  store_be64(bytes.data(), ~entry.size);
  store_be64(bytes.data() + 8, entry.id);
  return bytes;
}

Result<SizeIndexEntry, StoreError> SizeIndexEntryCodec::decode(std::string_view bytes) {
  if (bytes.size() != 16) return std::unexpected(invalid_length("SizeIndexEntry", 16, bytes.size()));
  // Inverting again restores the size, so decoding an encoded entry gives back the same size and
  // id.
  return SizeIndexEntry{.size = ~load_be64(bytes.data()), .id = load_be64(bytes.data() + 8)};
}

}  // namespace varnox
