// The one read of `primary` that both searches make: a record by id, in the
// view without `value`.
//
// A damaged store can hold under one id the record of another. A search that
// took such a record would know the object by an id that is not the key it
// read, and the ids it queues, visits and reports would stop matching the
// store's keys; so the read fails instead, with a decoding error that names
// the key and the id.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_RECORD_H_
#define VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_RECORD_H_

#include <optional>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {

// The record stored under `id`, none when there is no record, or the read's
// StoreError; a record whose own `id` differs gives the decoding error
// "the record under key {id} has ID {its id}".
Result<std::optional<ObjectRecordNoValue>, StoreError> read_search_record(const ReadTransaction& txn,
                                                                         const DatabaseHandle& primary, ObjectId id);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_SEARCH_SEARCH_RECORD_H_
