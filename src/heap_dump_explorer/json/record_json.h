// The record JSON: the compact writer and the three strict readers.
//
// Each reader reads one record from the whole of `text` (an object or an
// array, strict RFC 8259, only whitespace after it) and owns everything it
// returns: no view points back into `text`. A fault is a JsonError whose line
// and column count within `text`.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_JSON_RECORD_JSON_H_
#define VARNOX_HEAP_DUMP_EXPLORER_JSON_RECORD_JSON_H_

#include <string>
#include <string_view>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/json/error.h"

namespace varnox {

// Appends the record as compact JSON: all six keys in declaration order, no
// whitespace, `null` for an absent `value` or `subtree_size`.
void raw_object_record_to_json(const RawObjectRecord& record, std::string& out);

Result<RawObjectRecord, JsonError> raw_object_record_from_json(std::string_view text);
Result<ObjectRecordNoValue, JsonError> object_record_no_value_from_json(std::string_view text);
Result<ObjectSummary, JsonError> object_summary_from_json(std::string_view text);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_JSON_RECORD_JSON_H_
