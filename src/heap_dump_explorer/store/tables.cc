/*
 * Implements the typed point reads, puts and cursor steps over the LMDB databases by encoding keys
 * and values with the store codecs and handing the bytes to get_bytes, put_bytes or a cursor.
 * Iteration opens or places a cursor, then calls one step function repeatedly: scan_step walks a
 * whole database, while dup_step walks only the duplicates of the key that place_cursor positioned
 * on with MDB_SET. The cursor's stepped flag is the state shared between calls, choosing the
 * first-position operation on the first call and the next-position one afterwards. decoded_step
 * wraps either step and decodes the key and value codecs' results.
 */
#include "heap_dump_explorer/store/tables.h"

#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/mdb_val.h"

namespace varnox {
namespace {

// The view points into `bytes`, so the encoded array must stay alive until the call that reads the
// view returns; callers keep it in a named local for that reason.
std::string_view id_key(const IdCodec::Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// A stored key and value, valid inside the transaction that read them.
using RawRow = std::pair<std::string_view, std::string_view>;

// One move of a cursor: the key and value found, none at MDB_NOTFOUND.
Result<std::optional<RawRow>, StoreError> move(Cursor& cursor, MDB_cursor_op op) {
  MDB_val key{}, value{};
  int rc = mdb_cursor_get(cursor.raw(), &key, &value, op);
  // Running off the end is reported as an empty optional, not as a StoreError, so callers stop a
  // loop on none and propagate only real LMDB failures.
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  // Both views point at the memory LMDB returned for this cursor position, which is why a RawRow
  // is valid only inside its transaction.
  return std::pair{from_val(key), from_val(value)};
}

// A whole-database scan: MDB_FIRST, then MDB_NEXT.
Result<std::optional<RawRow>, StoreError> scan_step(Cursor& cursor) {
  // The flag is set before the move, so even a first step that fails or finds nothing makes every
  // later call on this cursor use MDB_NEXT.
  MDB_cursor_op op = cursor.stepped() ? MDB_NEXT : MDB_FIRST;
  cursor.mark_stepped();
  return move(cursor, op);
}

// The duplicates of the placed key: MDB_FIRST_DUP then MDB_GET_CURRENT on the
// first call, MDB_NEXT_DUP afterwards. MDB_FIRST_DUP returns only the value,
// so MDB_GET_CURRENT fetches the key with it.
Result<std::optional<RawRow>, StoreError> dup_step(Cursor& cursor) {
  // MDB_NEXT_DUP answers MDB_NOTFOUND after the last duplicate, so the walk ends at the placed
  // key's last value instead of moving on to the next key.
  if (cursor.stepped()) return move(cursor, MDB_NEXT_DUP);
  cursor.mark_stepped();
  auto first = move(cursor, MDB_FIRST_DUP);
  // Both an error and an absent first duplicate pass through unchanged; only a found first
  // duplicate goes on to fetch the key.
  if (!first || !*first) return first;
  return move(cursor, MDB_GET_CURRENT);
}

// The pair's element types are the value types of each codec's decode result, so next_type_member
// with TypeSelectorCodec and IdCodec yields pair<TypeSelector, ObjectId>; Step is scan_step or
// dup_step.
template <typename KeyCodec, typename ValueCodec, typename Step>
auto decoded_step(Cursor& cursor, Step step)
    -> Result<std::optional<std::pair<typename decltype(KeyCodec::decode({}))::value_type,
                                      typename decltype(ValueCodec::decode({}))::value_type>>,
              StoreError> {
  auto raw = step(cursor);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  auto key = KeyCodec::decode((*raw)->first);
  if (!key) return std::unexpected(key.error());
  auto value = ValueCodec::decode((*raw)->second);
  if (!value) return std::unexpected(value.error());
  return std::pair{std::move(*key), std::move(*value)};
}

// Positions the cursor on `key_bytes` without stepping it, leaving stepped() false so the first
// dup_step on it starts with MDB_FIRST_DUP on this key.
Result<std::optional<Cursor>, StoreError> place_cursor(const Transaction& txn, const DatabaseHandle& db,
                                                       std::string_view key_bytes) {
  Result<Cursor, StoreError> cursor = open_cursor(txn, db);
  if (!cursor) return std::unexpected(cursor.error());
  MDB_val key = to_val(key_bytes);
  MDB_val value{};
  int rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_SET);
  if (rc == MDB_NOTFOUND) return std::nullopt;  // the cursor closes on the way out
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  // The cursor is moved out so that its destructor here does not close the LMDB cursor the caller
  // receives.
  return std::optional<Cursor>(std::move(*cursor));
}

}  // namespace

Result<std::optional<std::string_view>, StoreError> get_bytes(const Transaction& txn, const DatabaseHandle& db,
                                                              std::string_view key_bytes) {
  txn.check_handle(db);
  MDB_val key = to_val(key_bytes);
  MDB_val value{};
  int rc = mdb_get(txn.raw(), db.dbi, &key, &value);
  // An absent key is an empty optional, kept apart from a key stored with an empty value, which
  // comes back as an empty view.
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return from_val(value);
}

Result<void, StoreError> put_bytes(WriteTransaction& txn, const DatabaseHandle& db, std::string_view key_bytes,
                                   std::string_view value_bytes) {
  txn.check_handle(db);
  MDB_val key = to_val(key_bytes);
  MDB_val value = to_val(value_bytes);
  int rc = mdb_put(txn.raw(), db.dbi, &key, &value, 0);
  // A DUPSORT pair that is already stored is success: the pair stays once.
  if (rc != 0 && rc != MDB_KEYEXIST) return std::unexpected(StoreError::from_return_code(rc));
  return {};
}

Result<void, StoreError> put_referrer(WriteTransaction& txn, const DatabaseHandle& referrers, ObjectId referenced,
                                      ObjectId referrer) {
  // Both encodings are named locals so the arrays that id_key views outlive the put_bytes call.
  const IdCodec::Bytes key = IdCodec::encode(referenced);
  const IdCodec::Bytes value = IdCodec::encode(referrer);
  return put_bytes(txn, referrers, id_key(key), id_key(value));
}

Result<void, StoreError> put_type_member(WriteTransaction& txn, const DatabaseHandle& types, const TypeSelector& type,
                                         ObjectId id) {
  const IdCodec::Bytes value = IdCodec::encode(id);
  return put_bytes(txn, types, TypeSelectorCodec::encode(type), id_key(value));
}

Result<void, StoreError> put_size_index_entry(WriteTransaction& txn, const DatabaseHandle& index,
                                              const TypeSelector& type, const SizeIndexEntry& entry) {
  const SizeIndexEntryCodec::Bytes value = SizeIndexEntryCodec::encode(entry);
  return put_bytes(txn, index, TypeSelectorCodec::encode(type), {value.data(), value.size()});
}

Result<std::optional<TypeSummary>, StoreError> get_type_summary(const Transaction& txn,
                                                                const DatabaseHandle& type_summaries,
                                                                const TypeSelector& type) {
  auto bytes = get_bytes(txn, type_summaries, TypeSelectorCodec::encode(type));
  if (!bytes) return std::unexpected(bytes.error());
  // A missing type yields none without running the decoder; only stored bytes reach
  // TypeSummaryCodec::decode.
  if (!*bytes) return std::nullopt;
  auto summary = TypeSummaryCodec::decode(**bytes);
  if (!summary) return std::unexpected(summary.error());
  return *summary;
}

Result<void, StoreError> put_type_summary(WriteTransaction& txn, const DatabaseHandle& type_summaries,
                                          const TypeSelector& type, const TypeSummary& summary) {
  const TypeSummaryCodec::Bytes value = TypeSummaryCodec::encode(summary);
  return put_bytes(txn, type_summaries, TypeSelectorCodec::encode(type), {value.data(), value.size()});
}

Result<std::optional<Cursor>, StoreError> get_type_members(const Transaction& txn, const DatabaseHandle& db,
                                                           const TypeSelector& type) {
  return place_cursor(txn, db, TypeSelectorCodec::encode(type));
}

Result<std::optional<Cursor>, StoreError> get_referrer_ids(const Transaction& txn, const DatabaseHandle& referrers,
                                                    ObjectId referenced) {
  const IdCodec::Bytes key = IdCodec::encode(referenced);
  return place_cursor(txn, referrers, id_key(key));
}

// Uses scan_step, so MDB_NEXT visits every duplicate of every key in LMDB order, undecoded.
Result<std::optional<RawRow>, StoreError> next_raw_row(Cursor& cursor) {
  return scan_step(cursor);
}

Result<std::optional<std::pair<TypeSelector, TypeSummary>>, StoreError> next_type_summary_row(Cursor& cursor) {
  return decoded_step<TypeSelectorCodec, TypeSummaryCodec>(cursor, scan_step);
}

Result<std::optional<std::pair<TypeSelector, SizeIndexEntry>>, StoreError> next_size_index_row(Cursor& cursor) {
  return decoded_step<TypeSelectorCodec, SizeIndexEntryCodec>(cursor, scan_step);
}

Result<std::optional<std::pair<ObjectId, std::string_view>>, StoreError> next_primary_entry(Cursor& cursor) {
  auto raw = scan_step(cursor);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  // Only the key is decoded; the value is returned as the stored bytes, so a caller can decode it
  // later while the transaction is open.
  auto id = IdCodec::decode((*raw)->first);
  if (!id) return std::unexpected(id.error());
  return std::pair{*id, (*raw)->second};
}

Result<std::optional<std::pair<TypeSelector, SizeIndexEntry>>, StoreError> next_size_index_dup(Cursor& cursor) {
  // Needs a cursor from get_type_members; dup_step's first move reads the duplicates of whatever
  // key the cursor is on.
  return decoded_step<TypeSelectorCodec, SizeIndexEntryCodec>(cursor, dup_step);
}

Result<std::optional<std::pair<TypeSelector, ObjectId>>, StoreError> next_type_member(Cursor& cursor) {
  return decoded_step<TypeSelectorCodec, IdCodec>(cursor, dup_step);
}

Result<std::optional<std::pair<ObjectId, ObjectId>>, StoreError> next_referrer_id(Cursor& cursor) {
  return decoded_step<IdCodec, IdCodec>(cursor, dup_step);
}

}  // namespace varnox
