#include "heap_dump_explorer/import_batch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <tuple>

#include "heap_dump_explorer/codecs.h"
#include "heap_dump_explorer/internal_failure.h"
#include "heap_dump_explorer/record_json.h"

namespace varnox {

// The value of `primary` as gathered: the record JSON lives in the arena.
// `seq` is the order of gathering, so that the last record of an id wins.
struct ImportBatch::PrimaryPut {
  ObjectId id;
  const char* json;
  uint32_t size;
  uint32_t seq;
};

// Duplicates are kept as numbers whose order is LMDB's bytewise order of
// their encodings: an id's little-endian bytes read big-endian, and a size
// entry's two big-endian words.
struct ImportBatch::ReferrerPut {
  ObjectId referenced;
  uint64_t referrer_order;
};

struct ImportBatch::TypeMemberPut {
  uint64_t id_order;
  uint32_t type;  // the name's index while gathering, its rank when written
};

struct ImportBatch::SizeEntryPut {
  uint64_t not_size;
  ObjectId id;
  uint32_t type;
};

// Copies of the record JSON in chunks that are reused from batch to batch;
// what is handed out never moves.
class ImportBatch::Arena {
 public:
  std::string_view copy(std::string_view bytes) {
    char* out;
    if (bytes.size() > CHUNK_SIZE / 4) {
      oversized_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
      out = oversized_.back().get();
    } else {
      if (current_ < chunks_.size() && used_ + bytes.size() > CHUNK_SIZE) {
        ++current_;
        used_ = 0;
      }
      if (current_ == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<char[]>(CHUNK_SIZE));
      out = chunks_[current_].get() + used_;
      used_ += bytes.size();
    }
    std::memcpy(out, bytes.data(), bytes.size());
    return {out, bytes.size()};
  }

  void clear() {
    current_ = 0;
    used_ = 0;
    oversized_.clear();
  }

 private:
  static constexpr size_t CHUNK_SIZE = size_t{1} << 20;

  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t current_ = 0;
  size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> oversized_;
};

namespace {

// LMDB's limit for a value of a database without duplicates.
constexpr size_t MAX_VALUE_SIZE = 0xffffffff;

StoreError bad_valsize() { return StoreError::lmdb(MDB_BAD_VALSIZE); }

MDB_val to_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

// The bytes of a key or value, whether a view or an encoded array.
template <typename Bytes>
std::string_view view(const Bytes& bytes) {
  return {bytes.data(), bytes.size()};
}

// One put through the database's cursor. The cursor stays on the page it
// wrote, so that the next, neighbouring key is found without a descent.
StoreResult<void> put(Cursor& cursor, std::string_view key, std::string_view value) {
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  int rc = mdb_cursor_put(cursor.raw(), &k, &v, 0);
  if (rc == MDB_KEYEXIST) return {};  // a pair already stored stays stored once
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  return {};
}

// Appends `count` duplicates of `size` bytes each, in LMDB's order, to the
// database's last key (MDB_APPEND: to a new last key) in one call.
StoreResult<void> append(Cursor& cursor, std::string_view key, std::string_view values, size_t size, size_t count,
                         unsigned flags) {
  MDB_val k = to_val(key);
  MDB_val v[2] = {{size, const_cast<char*>(values.data())}, {count, nullptr}};
  if (count > 1) flags |= MDB_MULTIPLE;
  int rc = mdb_cursor_put(cursor.raw(), &k, v, flags);
  // LMDB checks every append against the last entry; the batch's order is
  // meant to be LMDB's, so a refusal is a fault of ours.
  if (rc == MDB_KEYEXIST) internal_failure("an appended write was not above the database's last entry");
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  if (count > 1 && v[1].mv_size != count) internal_failure("LMDB appended fewer duplicates than it was given");
  return {};
}

// Duplicates appended in one call at most; their bytes are copied together.
constexpr size_t APPEND_SLICE = 4096;

// Writes `count` distinct pairs, given in the database's order of keys and
// duplicates. The keys above the database's last key are new and are
// appended, which saves the search; in a database with duplicates each such
// key's duplicates go in slices of one call each. Puts below it use put
// flags 0: an existing pair stays once, an existing `primary` value is
// replaced.
template <typename KeyOf, typename ValueOf>
StoreResult<void> write_sorted(const WriteTransaction& txn, const DatabaseHandle& db, bool dupsort, size_t count,
                               KeyOf key_of, ValueOf value_of) {
  if (count == 0) return {};
  StoreResult<Cursor> cursor = open_cursor(txn, db);
  if (!cursor) return std::unexpected(cursor.error());

  size_t append_from = 0;
  MDB_val last_key{}, last_value{};
  int rc = mdb_cursor_get(cursor->raw(), &last_key, &last_value, MDB_LAST);
  if (rc == 0) {
    size_t end = count;
    while (append_from < end) {  // the first key above the last one stored
      size_t middle = append_from + (end - append_from) / 2;
      const auto middle_key = key_of(middle);
      MDB_val key = to_val(view(middle_key));
      if (mdb_cmp(txn.raw(), db.dbi, &key, &last_key) <= 0) {
        append_from = middle + 1;
      } else {
        end = middle;
      }
    }
  } else if (rc != MDB_NOTFOUND) {
    return std::unexpected(StoreError::from_return_code(rc));
  }

  for (size_t i = 0; i < append_from; ++i) {
    if (auto written = put(*cursor, view(key_of(i)), view(value_of(i))); !written) return written;
  }
  std::string slice;
  for (size_t i = append_from; i < count;) {
    const auto key = key_of(i);
    const bool new_key = i == append_from || key_of(i - 1) != key;
    size_t end = i + 1;
    while (dupsort && end < count && end - i < APPEND_SLICE && key_of(end) == key) ++end;
    const auto first = value_of(i);
    std::string_view values = view(first);
    if (end - i > 1) {
      slice.clear();
      for (size_t j = i; j < end; ++j) slice.append(view(value_of(j)));
      values = slice;
    }
    const unsigned flags = new_key ? MDB_APPEND | (dupsort ? MDB_APPENDDUP : 0) : MDB_APPENDDUP;
    if (auto written = append(*cursor, view(key), values, view(first).size(), end - i, flags); !written) {
      return written;
    }
    i = end;
  }
  return {};
}

}  // namespace

ImportBatch::ImportBatch(WriteTransaction& txn, const HeapDumpExplorer& explorer, size_t bound)
    : txn_(txn),
      explorer_(explorer),
      bound_(bound),
      max_key_size_(static_cast<size_t>(mdb_env_get_maxkeysize(explorer.env->raw()))),
      arena_(std::make_unique<Arena>()) {
  json_.reserve(256);
}

ImportBatch::~ImportBatch() = default;

uint32_t ImportBatch::intern(std::string_view type_key) {
  auto found = name_index_.find(type_key);
  if (found != name_index_.end()) return found->second;
  const auto index = static_cast<uint32_t>(names_.size());
  auto [inserted, _] = name_index_.emplace(std::string(type_key), index);
  names_.push_back(inserted->first);
  // The name, and roughly what the map keeps beside it.
  bytes_ += type_key.size() + 64;
  return index;
}

StoreResult<void> ImportBatch::add(const RawObjectRecord& record) {
  if (failed_) internal_failure("a write gathered after the import's writes failed");
  json_.clear();
  raw_object_record_to_json(record, json_);

  // Write 1: the record in `primary`.
  if (json_.size() > MAX_VALUE_SIZE) return std::unexpected(bad_valsize());
  const std::string_view json = arena_->copy(json_);
  primary_.push_back(PrimaryPut{.id = record.id,
                                .json = json.data(),
                                .size = static_cast<uint32_t>(json.size()),
                                .seq = static_cast<uint32_t>(primary_.size())});
  bytes_ += sizeof(PrimaryPut) + json.size();

  // Write 2: a `referrers` pair per reference; ids and duplicates are 8
  // bytes, always of a size LMDB takes.
  const uint64_t id_order = std::byteswap(record.id);
  for (ObjectId referenced : record.references) {
    referrers_.push_back(ReferrerPut{.referenced = referenced, .referrer_order = id_order});
  }
  bytes_ += record.references.size() * sizeof(ReferrerPut);

  // Writes 3 to 6: under the type and under "All Types" (9 bytes), in
  // `types` and `types_size_index`. Only the type's own key can have a size
  // LMDB refuses, and write 3 meets it first.
  if (record.type.empty() || record.type.size() > max_key_size_) return std::unexpected(bad_valsize());
  const uint32_t named = intern(record.type);
  const uint32_t all_types = intern(ALL_TYPES_KEY);
  types_.push_back(TypeMemberPut{.id_order = id_order, .type = named});
  types_.push_back(TypeMemberPut{.id_order = id_order, .type = all_types});
  sizes_.push_back(SizeEntryPut{.not_size = ~record.size, .id = record.id, .type = named});
  sizes_.push_back(SizeEntryPut{.not_size = ~record.size, .id = record.id, .type = all_types});
  bytes_ += 2 * sizeof(TypeMemberPut) + 2 * sizeof(SizeEntryPut);

  if (bytes_ >= bound_ || primary_.size() == std::numeric_limits<uint32_t>::max()) return flush();
  return {};
}

StoreResult<void> ImportBatch::flush() {
  if (failed_) internal_failure("the import's writes went on after a failure");
  failed_ = true;  // until every database is written
  if (auto written = write_primary(); !written) return written;
  if (auto written = write_referrers(); !written) return written;
  if (auto written = write_type_databases(); !written) return written;
  failed_ = false;

  arena_->clear();
  primary_.clear();
  referrers_.clear();
  types_.clear();
  sizes_.clear();
  name_index_.clear();
  names_.clear();
  bytes_ = 0;
  return {};
}

Error ImportBatch::settle(Error failure) {
  if (!failed_) {
    if (StoreResult<void> flushed = flush(); !flushed) return flushed.error();
  }
  return failure;
}

StoreResult<void> ImportBatch::write_primary() {
  std::sort(primary_.begin(), primary_.end(),
            [](const PrimaryPut& a, const PrimaryPut& b) { return std::tie(a.id, a.seq) < std::tie(b.id, b.seq); });
  // Of the records of one id only the last is written: a put replaces.
  const auto last = std::unique(primary_.rbegin(), primary_.rend(),
                                [](const PrimaryPut& a, const PrimaryPut& b) { return a.id == b.id; });
  const std::span<const PrimaryPut> puts(last.base(), primary_.end());
  return write_sorted(
      txn_, explorer_.primary, false, puts.size(), [&](size_t i) { return IdCodec::encode(puts[i].id); },
      [&](size_t i) { return std::string_view(puts[i].json, puts[i].size); });
}

StoreResult<void> ImportBatch::write_referrers() {
  const auto key = [](const ReferrerPut& p) { return std::tie(p.referenced, p.referrer_order); };
  std::sort(referrers_.begin(), referrers_.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  referrers_.erase(std::unique(referrers_.begin(), referrers_.end(),
                               [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                   referrers_.end());
  return write_sorted(
      txn_, explorer_.referrers, true, referrers_.size(),
      [&](size_t i) { return IdCodec::encode(referrers_[i].referenced); },
      [&](size_t i) { return IdCodec::encode(std::byteswap(referrers_[i].referrer_order)); });
}

StoreResult<void> ImportBatch::write_type_databases() {
  // The names in LMDB's order of type keys, and each name's rank in it.
  std::vector<uint32_t> by_rank(names_.size());
  std::iota(by_rank.begin(), by_rank.end(), 0);
  std::sort(by_rank.begin(), by_rank.end(), [&](uint32_t a, uint32_t b) {
    MDB_val ka = to_val(names_[a]);
    MDB_val kb = to_val(names_[b]);
    return mdb_cmp(txn_.raw(), explorer_.types.dbi, &ka, &kb) < 0;
  });
  std::vector<uint32_t> rank(names_.size());
  for (uint32_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;
  const auto key_of_rank = [&](uint32_t r) { return names_[by_rank[r]]; };

  for (TypeMemberPut& p : types_) p.type = rank[p.type];
  const auto type_key = [](const TypeMemberPut& p) { return std::tie(p.type, p.id_order); };
  std::sort(types_.begin(), types_.end(), [&](const auto& a, const auto& b) { return type_key(a) < type_key(b); });
  types_.erase(std::unique(types_.begin(), types_.end(),
                           [&](const auto& a, const auto& b) { return type_key(a) == type_key(b); }),
               types_.end());
  if (auto written = write_sorted(
          txn_, explorer_.types, true, types_.size(), [&](size_t i) { return key_of_rank(types_[i].type); },
          [&](size_t i) { return IdCodec::encode(std::byteswap(types_[i].id_order)); });
      !written) {
    return written;
  }

  for (SizeEntryPut& p : sizes_) p.type = rank[p.type];
  const auto size_key = [](const SizeEntryPut& p) { return std::tie(p.type, p.not_size, p.id); };
  std::sort(sizes_.begin(), sizes_.end(), [&](const auto& a, const auto& b) { return size_key(a) < size_key(b); });
  sizes_.erase(std::unique(sizes_.begin(), sizes_.end(),
                           [&](const auto& a, const auto& b) { return size_key(a) == size_key(b); }),
               sizes_.end());
  return write_sorted(
      txn_, explorer_.types_size_index, true, sizes_.size(), [&](size_t i) { return key_of_rank(sizes_[i].type); },
      [&](size_t i) { return SizeIndexEntryCodec::encode({.size = ~sizes_[i].not_size, .id = sizes_[i].id}); });
}

}  // namespace varnox
