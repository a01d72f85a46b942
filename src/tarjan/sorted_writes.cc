#include "tarjan/sorted_writes.h"

#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/json/canonical_record.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/mdb_val.h"

namespace varnox {

// A record whose text already holds its subtree size is left as it is.
Result<void, StoreError> rewrite_records_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                      const DenseGraph& graph,
                                                      const std::vector<uint64_t>& subtree_sizes) {
  write_txn.check_handle(explorer.primary);
  Result<Cursor, StoreError> cursor = open_cursor(write_txn, explorer.primary);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  std::string text;
  MDB_val key{}, value{};
  int rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_FIRST);
  for (size_t node = 0; node < graph.node_count(); ++node) {
    if (rc != 0) {
      if (rc == MDB_NOTFOUND) internal_failure("primary holds fewer records than its scan");
      return std::unexpected(StoreError::from_return_code(rc));
    }
    const IdCodec::Bytes id_bytes = IdCodec::encode(graph.ids[node]);
    if (from_val(key) != std::string_view(id_bytes.data(), id_bytes.size())) {
      internal_failure("primary differs from its scan");
    }
    text.clear();
    append_with_subtree_size(from_val(value), subtree_sizes[node], text);
    if (text != from_val(value)) {
      // The put may move the cursor's node within its page, which `key`
      // points into: the key goes in as a copy.
      MDB_val key_copy = to_val({id_bytes.data(), id_bytes.size()});
      MDB_val new_value = to_val(text);
      if (int put = mdb_cursor_put(cursor->raw(), &key_copy, &new_value, MDB_CURRENT); put != 0) {
        return std::unexpected(StoreError::from_return_code(put));
      }
    }
    rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_NEXT);
  }
  if (rc == 0) internal_failure("primary holds more records than its scan");
  if (rc != MDB_NOTFOUND) return std::unexpected(StoreError::from_return_code(rc));
  return {};
}

namespace {

using EntryBytes = SizeIndexEntryCodec::Bytes;

// Nodes in entry order, with their ids and types: larger subtree sizes
// first, then smaller ids, which is smaller node numbers. A least-significant-digit
// radix sort of the complemented sizes, stable, so that equal sizes keep
// the node order; bytes that all nodes share are skipped.
struct SortedNode {
  uint64_t key = 0;  // ~subtree_size
  // The node's id and type come along, so that nothing is looked up in
  // node order once the nodes are in entry order.
  ObjectId id = 0;
  uint32_t type = 0;
};

std::vector<SortedNode> nodes_in_entry_order(const DenseGraph& graph, const std::vector<uint64_t>& subtree_sizes) {
  const size_t count = graph.node_count();
  std::vector<SortedNode> sorted(count);
  std::array<std::array<size_t, 256>, 8> histograms{};
  for (size_t n = 0; n < count; ++n) {
    const uint64_t key = ~subtree_sizes[n];
    sorted[n] = {.key = key, .id = graph.ids[n], .type = graph.type_of[n]};
    for (size_t byte = 0; byte < 8; ++byte) ++histograms[byte][(key >> (8 * byte)) & 0xFF];
  }
  std::vector<SortedNode> buffer(count);
  for (size_t byte = 0; byte < 8; ++byte) {
    std::array<size_t, 256>& histogram = histograms[byte];
    if (count == 0 || histogram[(sorted[0].key >> (8 * byte)) & 0xFF] == count) continue;
    size_t offset = 0;
    for (size_t& bucket : histogram) offset += std::exchange(bucket, offset);
    for (const SortedNode& item : sorted) buffer[histogram[(item.key >> (8 * byte)) & 0xFF]++] = item;
    sorted.swap(buffer);
  }
  return sorted;
}

// The entries of one key, in entry order, added to the index. Entries that
// sort after every entry the key already holds are appended in runs, which
// LMDB takes without searching; the others, which may fall among or on
// stored ones, are put one by one. A pair that is already stored stays
// stored once.
Result<void, StoreError> put_key_entries(Cursor& cursor, std::string_view key_bytes,
                                         std::span<const EntryBytes> entries) {
  constexpr size_t RUN = 4096;
  MDB_val key = to_val(key_bytes);
  MDB_val stored{};
  size_t appended_from = 0;
  int rc = mdb_cursor_get(cursor.raw(), &key, &stored, MDB_SET);
  if (rc == 0) rc = mdb_cursor_get(cursor.raw(), &key, &stored, MDB_LAST_DUP);
  if (rc == 0) {
    const std::string_view last = from_val(stored);
    while (appended_from < entries.size() &&
           std::string_view(entries[appended_from].data(), entries[appended_from].size()) <= last) {
      ++appended_from;
    }
  } else if (rc != MDB_NOTFOUND) {
    return std::unexpected(StoreError::from_return_code(rc));
  }
  for (size_t i = 0; i < appended_from; ++i) {
    key = to_val(key_bytes);
    MDB_val data = to_val({entries[i].data(), entries[i].size()});
    rc = mdb_cursor_put(cursor.raw(), &key, &data, 0);
    if (rc != 0 && rc != MDB_KEYEXIST) return std::unexpected(StoreError::from_return_code(rc));
  }
  for (size_t i = appended_from; i < entries.size(); i += RUN) {
    const size_t run = std::min(RUN, entries.size() - i);
    key = to_val(key_bytes);
    MDB_val data[2] = {{sizeof(EntryBytes), const_cast<char*>(entries[i].data())}, {run, nullptr}};
    rc = mdb_cursor_put(cursor.raw(), &key, data, MDB_MULTIPLE | MDB_APPENDDUP);
    if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
    if (data[1].mv_size != run) internal_failure("an appended run of index entries was cut short");
  }
  return {};
}

}  // namespace

// {subtree_size, id} of every node under its type and under "All Types",
// keys in byte order and each key's entries in entry order (larger sizes
// first, then smaller ids), which is the order LMDB keeps them in.
Result<void, StoreError> put_index_entries_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                        const DenseGraph& graph,
                                                        const std::vector<uint64_t>& subtree_sizes) {
  const DatabaseHandle& index = explorer.types_subtree_size_index;
  write_txn.check_handle(index);
  const size_t count = graph.node_count();

  // Every entry in entry order, then the same order within each type: a
  // stable distribution by type.
  std::vector<EntryBytes> all_entries(count);
  std::vector<EntryBytes> typed_entries(count);
  const size_t types = graph.type_names.size();
  std::vector<uint64_t> type_begin(types + 1, 0);
  {
    const std::vector<SortedNode> sorted = nodes_in_entry_order(graph, subtree_sizes);
    for (size_t i = 0; i < count; ++i) {
      all_entries[i] = SizeIndexEntryCodec::encode({.size = ~sorted[i].key, .id = sorted[i].id});
      ++type_begin[sorted[i].type + 1];
    }
    for (size_t t = 0; t < types; ++t) type_begin[t + 1] += type_begin[t];
    std::vector<uint64_t> next(type_begin.begin(), type_begin.end() - 1);
    for (size_t i = 0; i < count; ++i) typed_entries[next[sorted[i].type]++] = all_entries[i];
  }

  // The keys in byte order; a type named "All Types" shares the aggregate
  // key, whose entries include its own.
  constexpr size_t ALL_TYPES = SIZE_MAX;
  std::vector<size_t> keys;
  for (size_t t = 0; t < types; ++t) {
    if (graph.type_names[t] != ALL_TYPES_KEY) keys.push_back(t);
  }
  keys.push_back(ALL_TYPES);
  auto key_bytes = [&](size_t key) -> std::string_view {
    return key == ALL_TYPES ? ALL_TYPES_KEY : std::string_view(graph.type_names[key]);
  };
  std::sort(keys.begin(), keys.end(), [&](size_t a, size_t b) { return key_bytes(a) < key_bytes(b); });

  Result<Cursor, StoreError> cursor = open_cursor(write_txn, index);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (size_t key : keys) {
    const std::span<const EntryBytes> entries =
        key == ALL_TYPES ? std::span<const EntryBytes>(all_entries)
                         : std::span<const EntryBytes>(typed_entries).subspan(type_begin[key],
                                                                              type_begin[key + 1] - type_begin[key]);
    if (auto put = put_key_entries(*cursor, key_bytes(key), entries); !put) return put;
  }
  return {};
}

Result<void, StoreError> write_subtree_sizes_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                          const DenseGraph& graph,
                                                          const std::vector<uint64_t>& subtree_sizes) {
  if (subtree_sizes.size() != graph.node_count()) internal_failure("one subtree size per node is needed");
  // The index first, while the write transaction holds few dirty pages:
  // each of its page lookups searches them.
  if (auto indexed = put_index_entries_in_key_order(write_txn, explorer, graph, subtree_sizes); !indexed) {
    return indexed;
  }
  return rewrite_records_in_key_order(write_txn, explorer, graph, subtree_sizes);
}

}  // namespace varnox
