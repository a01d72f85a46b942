// Byte layouts of the keys and values of the six databases.
//
// Encoders never fail. A decoder returns the item or a `Decoding`
// StoreError carrying the failure's message, displayed "error while
// decoding: " followed by it. The record JSON of `primary` has its own
// codec, `RecordJsonCodec` (primary.h).

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_CODECS_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_CODECS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

// Object ids: 8 bytes, little-endian (the native order of the platforms
// served), so MDB_INTEGERKEY sorts keys numerically.
struct IdCodec {
  using Bytes = std::array<char, 8>;
  static Bytes encode(ObjectId id);
  // Reads the first 8 bytes; further bytes are ignored.
  static Result<ObjectId, StoreError> decode(std::string_view bytes);
};

// Type keys: a name's UTF-8 bytes, or "All Types" for the aggregate row.
struct TypeSelectorCodec {
  static std::string_view encode(const TypeSelector& selector) { return selector.key_bytes(); }
  static Result<TypeSelector, StoreError> decode(std::string_view bytes);
};

// `type_summaries` values: `count` then `total_size`, little-endian.
struct TypeSummaryCodec {
  using Bytes = std::array<char, 16>;
  static Bytes encode(const TypeSummary& summary);
  static Result<TypeSummary, StoreError> decode(std::string_view bytes);
};

// Size-index duplicates: NOT `size` then `id`, both big-endian, so LMDB's
// bytewise order lists larger sizes first and equal sizes by ascending id.
struct SizeIndexEntryCodec {
  using Bytes = std::array<char, 16>;
  static Bytes encode(const SizeIndexEntry& entry);
  static Result<SizeIndexEntry, StoreError> decode(std::string_view bytes);
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_CODECS_H_
