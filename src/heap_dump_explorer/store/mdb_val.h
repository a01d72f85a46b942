// Bytes as LMDB's MDB_val and back, neither way copying them. A view taken
// from an MDB_val that LMDB returned is valid inside its transaction only.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_MDB_VAL_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_MDB_VAL_H_

#include <lmdb.h>

#include <string_view>

namespace varnox {

// LMDB never writes through the pointer of a key or value it is given.
inline MDB_val to_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

inline std::string_view from_val(const MDB_val& val) { return {static_cast<const char*>(val.mv_data), val.mv_size}; }

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_MDB_VAL_H_
