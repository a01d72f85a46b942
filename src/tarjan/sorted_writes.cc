#include "tarjan/sorted_writes.h"

#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/json/canonical_record.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/mdb_val.h"

namespace varnox {
namespace {

// Every record of `primary`, in key order, rewritten in place with its
// subtree size. A record whose text already says so is left as it is.
Result<void, StoreError> rewrite_records(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                         const DenseGraph& graph, const std::vector<uint64_t>& subtree_sizes) {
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

// The index entries under one key, already in entry order.
class IndexWriter {
 public:
  IndexWriter(Cursor& cursor, bool append) : cursor_(cursor), flags_(append ? MDB_APPENDDUP : 0) {}

  Result<void, StoreError> put(std::string_view key_bytes, uint64_t subtree_size, ObjectId id) {
    const SizeIndexEntryCodec::Bytes entry = SizeIndexEntryCodec::encode({.size = subtree_size, .id = id});
    MDB_val key = to_val(key_bytes);
    MDB_val data = to_val({entry.data(), entry.size()});
    const int rc = mdb_cursor_put(cursor_.raw(), &key, &data, flags_);
    // A pair that is already stored stays stored once.
    if (rc != 0 && rc != MDB_KEYEXIST) return std::unexpected(StoreError::from_return_code(rc));
    return {};
  }

 private:
  Cursor& cursor_;
  unsigned int flags_;
};

// {subtree_size, id} of every node under its type and under "All Types",
// keys in byte order and each key's entries in entry order (larger sizes
// first, then smaller ids), which is the order LMDB keeps them in.
Result<void, StoreError> put_index_entries(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                           const DenseGraph& graph, const std::vector<uint64_t>& subtree_sizes) {
  const DatabaseHandle& index = explorer.types_subtree_size_index;
  write_txn.check_handle(index);
  const size_t count = graph.node_count();

  // Nodes in entry order: ids ascend with node numbers, so the entry order
  // is larger sizes first, then smaller node numbers.
  std::vector<std::pair<uint64_t, DenseGraph::Node>> by_entry(count);
  for (size_t n = 0; n < count; ++n) by_entry[n] = {~subtree_sizes[n], static_cast<DenseGraph::Node>(n)};
  std::sort(by_entry.begin(), by_entry.end());

  // The same order within each type: a stable distribution by type.
  const size_t types = graph.type_names.size();
  std::vector<uint64_t> type_begin(types + 1, 0);
  for (DenseGraph::Node n = 0; n < count; ++n) ++type_begin[graph.type_of[n] + 1];
  for (size_t t = 0; t < types; ++t) type_begin[t + 1] += type_begin[t];
  std::vector<DenseGraph::Node> by_type(count);
  {
    std::vector<uint64_t> next(type_begin.begin(), type_begin.end() - 1);
    for (const auto& [unused, node] : by_entry) by_type[next[graph.type_of[node]]++] = node;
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

  MDB_stat stat{};
  if (int rc = mdb_stat(write_txn.raw(), index.dbi, &stat); rc != 0) {
    return std::unexpected(StoreError::from_return_code(rc));
  }
  Result<Cursor, StoreError> cursor = open_cursor(write_txn, index);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // Appending is only safe into an empty index: entries of an earlier pass
  // could sort after the new ones.
  IndexWriter writer(*cursor, /*append=*/stat.ms_entries == 0);
  for (size_t key : keys) {
    const std::string_view bytes = key_bytes(key);
    if (key == ALL_TYPES) {
      for (const auto& [unused, node] : by_entry) {
        if (auto put = writer.put(bytes, subtree_sizes[node], graph.ids[node]); !put) return put;
      }
    } else {
      for (uint64_t i = type_begin[key]; i < type_begin[key + 1]; ++i) {
        const DenseGraph::Node node = by_type[i];
        if (auto put = writer.put(bytes, subtree_sizes[node], graph.ids[node]); !put) return put;
      }
    }
  }
  return {};
}

}  // namespace

Result<void, StoreError> write_subtree_sizes_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                          const DenseGraph& graph,
                                                          const std::vector<uint64_t>& subtree_sizes) {
  if (subtree_sizes.size() != graph.node_count()) internal_failure("one subtree size per node is needed");
  if (auto rewritten = rewrite_records(write_txn, explorer, graph, subtree_sizes); !rewritten) return rewritten;
  return put_index_entries(write_txn, explorer, graph, subtree_sizes);
}

}  // namespace varnox
