// Stored record texts taken at face value.
//
// The writer's output has one fixed shape: the six keys in declaration
// order, no whitespace, decimal numbers without leading zeros, and strings
// escaped exactly as the writer escapes them. A stored text of exactly that
// shape, whose strings are valid UTF-8, is the writer's output for one
// record: every reader accepts it, the `RawObjectRecord` reader gives back
// that record, and the writer's output for the same record with another
// `subtree_size` differs only after the text's last ':'. Anything else (a
// store written by another tool, a damaged value) is refused here, and the
// caller reads it with the full readers instead.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_CANONICAL_RECORD_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_CANONICAL_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heap_dump_explorer/base/records.h"

namespace varnox {

// What the post-import pass needs of a canonical record; `type` points into
// the text it was read from.
struct CanonicalRecordView {
  ObjectId id = 0;
  // The stored string between its quotes, escapes as written.
  std::string_view type;
  // Whether `type` holds an escape, so that its bytes differ from the text.
  bool type_escaped = false;
  uint64_t size = 0;
};

// Reads `text` when it is canonical (above), appending its references to
// `references`; none otherwise, with `references` as it was before.
std::optional<CanonicalRecordView> read_canonical_record(std::string_view text, std::vector<ObjectId>& references);

// The text a canonical string stands for: its escapes replaced.
std::string unescape_canonical_string(std::string_view stored);

// Appends the writer's output for the record of the canonical text
// `canonical` with `subtree_size` set: the text up to its last ':' (the one
// of "subtree_size"), the digits, then '}'.
void append_with_subtree_size(std::string_view canonical, uint64_t subtree_size, std::string& out);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_CANONICAL_RECORD_H_
