#include "heap_dump_explorer/pass/finish_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/tables.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/record_writes.h"
#include "support/test_store.h"
#include "tarjan/dense_graph.h"
#include "tarjan/estimators.h"
#include "tarjan/walk_support.h"

namespace varnox {
namespace {

using testing::put_primary_bytes;
using testing::record;
using testing::stored_records;
using testing::stored_subtree_sizes;
using testing::subtree_index_rows;
using testing::TestStore;
using testing::write_records;

constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();
constexpr EstimatorPrecision ESTIMATING[] = {EstimatorPrecision::Low, EstimatorPrecision::Medium,
                                             EstimatorPrecision::High, EstimatorPrecision::Exact};

std::string precision_name(EstimatorPrecision precision) {
  switch (precision) {
    case EstimatorPrecision::NoEstimates:
      return "NoEstimates";
    case EstimatorPrecision::Low:
      return "Low";
    case EstimatorPrecision::Medium:
      return "Medium";
    case EstimatorPrecision::High:
      return "High";
    case EstimatorPrecision::Exact:
      return "Exact";
  }
  return "?";
}

// Stores `r` under `key` whatever its own id, as a damaged store holds it.
void put_record_under(const HeapDumpExplorer& explorer, ObjectId key, const RawObjectRecord& r) {
  ASSERT_TRUE(put_primary_bytes(explorer, key, RecordJsonCodec::encode_raw_object_record(r)));
}

std::map<std::string, TypeSummary> summary_rows(const HeapDumpExplorer& explorer) {
  std::map<std::string, TypeSummary> rows;
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  Result<Cursor, StoreError> cursor = open_cursor(*txn, explorer.type_summaries);
  EXPECT_TRUE(cursor);
  for (;;) {
    auto row = next_type_summary_row(*cursor);
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    rows.emplace(std::string((*row)->first.key_bytes()), (*row)->second);
  }
  return rows;
}

using SubtreeIndexRows = std::vector<std::pair<std::string, SizeIndexEntry>>;

// What `types_subtree_size_index` holds after one pass over `records`:
// {subtree_size, id} under the type and under "All Types", in stored order
// (key bytes, then larger sizes first, then smaller ids first).
SubtreeIndexRows expected_index_rows(const std::map<ObjectId, RawObjectRecord>& records) {
  std::set<std::pair<std::string, std::pair<uint64_t, ObjectId>>> keyed;
  for (const auto& [id, r] : records) {
    const std::pair<uint64_t, ObjectId> sort_key{~*r.subtree_size, id};
    keyed.emplace(r.type, sort_key);
    keyed.emplace(std::string(ALL_TYPES_KEY), sort_key);
  }
  SubtreeIndexRows rows;
  for (const auto& [key, sort_key] : keyed) rows.emplace_back(key, SizeIndexEntry{~sort_key.first, sort_key.second});
  return rows;
}

TEST(FinishImportTest, RebuildsOneSummaryRowPerSizeIndexKey) {
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;  // written in order, as separate imports would
    std::map<std::string, TypeSummary> expected;
  };
  const Case cases[] = {
      {"empty store", {}, {}},
      {"two records of one type",
       {record(1, "A", {}, 10), record(2, "A", {}, 20)},
       {{"A", {2, 30}}, {"All Types", {2, 30}}}},
      {"a total that wraps",
       {record(1, "A", {}, MAX_U64), record(2, "A", {}, 2)},
       {{"A", {2, 1}}, {"All Types", {2, 1}}}},
      // Its named and aggregate entries are the same pair, stored once.
      {"a record typed \"All Types\"",
       {record(1, "All Types", {}, 5), record(2, "B", {}, 7)},
       {{"All Types", {2, 12}}, {"B", {1, 7}}}},
      // The size index keeps the old entry beside the new one.
      {"a record re-imported with a new size",
       {record(1, "A", {}, 10), record(1, "A", {}, 15)},
       {{"A", {2, 25}}, {"All Types", {2, 25}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store;
    for (const RawObjectRecord& r : c.records) write_records(store.explorer, {r});
    Status finished = finish_import(store.explorer, EstimatorPrecision::NoEstimates);
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(summary_rows(store.explorer), c.expected);
  }
}

TEST(FinishImportTest, NoEstimatesLeavesSubtreeSizesAlone) {
  TestStore store;
  RawObjectRecord carried = record(1, "A", {2}, 10);
  carried.subtree_size = 77;
  write_records(store.explorer, {carried, record(2, "A", {}, 20)});

  ASSERT_TRUE(finish_import(store.explorer, EstimatorPrecision::NoEstimates));
  const std::map<ObjectId, std::optional<uint64_t>> untouched = {{1, 77}, {2, std::nullopt}};
  EXPECT_EQ(stored_subtree_sizes(store.explorer), untouched);
  EXPECT_TRUE(subtree_index_rows(store.explorer).empty());

  // An estimating pass overwrites what the import line carried.
  ASSERT_TRUE(finish_import(store.explorer, EstimatorPrecision::Exact));
  const std::map<ObjectId, std::optional<uint64_t>> computed = {{1, 30}, {2, 20}};
  EXPECT_EQ(stored_subtree_sizes(store.explorer), computed);
}

// A random store with cycles, shared children, modules, self references,
// repeated references and references to ids without records.
std::vector<RawObjectRecord> random_records(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  auto id_of = [](size_t i) { return ObjectId{i} * 7919 + 3; };
  const char* types[] = {"A", "B", "builtins.dict", "All Types"};
  std::vector<RawObjectRecord> records;
  for (size_t i = 0; i < count; ++i) {
    const bool module = rng() % 20 == 0;
    std::vector<ObjectId> references;
    for (size_t n = rng() % 5; n > 0; --n) {
      const uint64_t pick = rng() % 100;
      if (pick < 5) {
        references.push_back(id_of(count + rng() % 10));  // no record
      } else if (pick < 10) {
        references.push_back(id_of(i));
      } else if (pick < 60) {
        references.push_back(id_of((i + 1 + rng() % 8) % count));  // near: makes cycles
      } else {
        references.push_back(id_of(rng() % count));
      }
      if (rng() % 10 == 0) references.push_back(references.back());
    }
    records.push_back(record(id_of(i), module ? std::string(MODULE_TYPE_NAME) : types[rng() % 4],
                             std::move(references), rng() % 1000));
  }
  std::shuffle(records.begin(), records.end(), rng);
  return records;
}

// For each object, the set of objects it reaches along edges (itself
// included): references to existing records that are not modules.
std::map<ObjectId, std::set<ObjectId>> reachable_sets(const std::vector<RawObjectRecord>& records) {
  std::map<ObjectId, const RawObjectRecord*> by_id;
  for (const RawObjectRecord& r : records) by_id[r.id] = &r;
  std::map<ObjectId, std::set<ObjectId>> reach;
  for (const auto& [start, unused] : by_id) {
    std::set<ObjectId>& seen = reach[start];
    std::vector<ObjectId> pending = {start};
    seen.insert(start);
    while (!pending.empty()) {
      const ObjectId id = pending.back();
      pending.pop_back();
      for (ObjectId next : by_id[id]->references) {
        auto it = by_id.find(next);
        if (it == by_id.end() || it->second->type == MODULE_TYPE_NAME) continue;
        if (seen.insert(next).second) pending.push_back(next);
      }
    }
  }
  return reach;
}

class EstimatingPassTest : public ::testing::TestWithParam<EstimatorPrecision> {};

INSTANTIATE_TEST_SUITE_P(Precisions, EstimatingPassTest, ::testing::ValuesIn(ESTIMATING),
                         [](const auto& info) { return precision_name(info.param); });

TEST_P(EstimatingPassTest, GivesEveryRecordItsSubtreeSize) {
  TestStore store;
  std::vector<RawObjectRecord> records = random_records(42, 400);
  // Reaches nothing and weighs nothing: 0 at every precision.
  records.push_back(record(1, "A", {}, 0));
  write_records(store.explorer, records);
  Status finished = finish_import(store.explorer, GetParam());
  ASSERT_TRUE(finished) << finished.error().to_string();

  const std::map<ObjectId, RawObjectRecord> stored = stored_records(store.explorer);
  const std::map<ObjectId, std::set<ObjectId>> reach = reachable_sets(records);
  ASSERT_EQ(stored.size(), records.size());
  for (const RawObjectRecord& original : records) {
    const RawObjectRecord& now = stored.at(original.id);
    ASSERT_TRUE(now.subtree_size.has_value()) << "object " << original.id;
    RawObjectRecord expected = original;
    expected.subtree_size = now.subtree_size;
    EXPECT_EQ(now, expected);

    const std::set<ObjectId>& reached = reach.at(original.id);
    if (GetParam() == EstimatorPrecision::Exact) {
      uint64_t total = 0;
      for (ObjectId id : reached) total += stored.at(id).size;
      EXPECT_EQ(*now.subtree_size, total) << "object " << original.id;
    }
    // Members of one SCC reach each other, and share one value.
    for (ObjectId other : reached) {
      if (reach.at(other).contains(original.id)) {
        EXPECT_EQ(stored.at(other).subtree_size, now.subtree_size) << original.id << " and " << other;
      }
    }
  }
  EXPECT_EQ(stored.at(1).subtree_size, 0u);
  EXPECT_EQ(subtree_index_rows(store.explorer), expected_index_rows(stored));

  // A second pass over the unchanged store writes the same values, so the
  // index gains nothing.
  ASSERT_TRUE(finish_import(store.explorer, GetParam()));
  EXPECT_EQ(stored_records(store.explorer), stored);
  EXPECT_EQ(subtree_index_rows(store.explorer), expected_index_rows(stored));
}

TEST(FinishImportTest, AnotherPrecisionAddsEntriesBesideTheOldOnes) {
  TestStore store;
  write_records(store.explorer, {record(1, "A", {}, 1000)});
  ASSERT_TRUE(finish_import(store.explorer, EstimatorPrecision::Exact));
  ASSERT_TRUE(finish_import(store.explorer, EstimatorPrecision::Low));

  const uint64_t low = LowEstimator::estimate(LowEstimator::add_scc(std::nullopt, 0, 1000));
  ASSERT_NE(low, 1000u) << "the case needs an estimate other than the exact value";
  EXPECT_EQ(stored_subtree_sizes(store.explorer).at(1), low);
  const SizeIndexEntry larger{std::max<uint64_t>(low, 1000), 1};
  const SizeIndexEntry smaller{std::min<uint64_t>(low, 1000), 1};
  const std::vector<std::pair<std::string, SizeIndexEntry>> expected = {
      {"A", larger}, {"A", smaller}, {"All Types", larger}, {"All Types", smaller}};
  EXPECT_EQ(subtree_index_rows(store.explorer), expected);
}

// The pass fails on a record whose stored value does not decode, met as a
// root or as a child, and leaves the store as the import left it: no new
// summaries, no subtree sizes.
TEST(FinishImportTest, AnUndecodableRecordAbortsThePass) {
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
    ObjectId damaged;
  };
  const Case cases[] = {
      {"met as a root", {record(1, "A", {}, 1), record(2, "A", {1}, 2), record(3, "A", {}, 3)}, 2},
      // 1 is walked first and loads 3 among its children.
      {"met as a child", {record(1, "A", {2, 3}, 1), record(2, "A", {}, 2), record(3, "A", {}, 3)}, 3},
  };
  for (const Case& c : cases) {
    for (EstimatorPrecision precision : ESTIMATING) {
      SCOPED_TRACE(std::string(c.name) + " at " + precision_name(precision));
      TestStore store;
      write_records(store.explorer, c.records);
      ASSERT_TRUE(put_primary_bytes(store.explorer, c.damaged, "garbage"));
      Status finished = finish_import(store.explorer, precision);
      ASSERT_FALSE(finished);
      ASSERT_TRUE(finished.error().is_store_error());
      EXPECT_EQ(finished.error().store_error().kind(), StoreError::Kind::Decoding);
      EXPECT_TRUE(finished.error().to_string().starts_with("error while decoding: ")) << finished.error().to_string();

      EXPECT_TRUE(summary_rows(store.explorer).empty());
      EXPECT_TRUE(subtree_index_rows(store.explorer).empty());
      Result<ReadTransaction, StoreError> txn = begin_read(store.explorer.env);
      ASSERT_TRUE(txn);
      for (const RawObjectRecord& r : c.records) {
        if (r.id == c.damaged) continue;
        auto stored = get_raw_object_record(*txn, store.explorer.primary, r.id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->subtree_size, std::nullopt) << "object " << r.id;
      }
    }
  }
}


// A damaged store holds record 77 under key 3, and nothing under key 77.
// Where the walk reads key 3 the whole pass is aborted: no summaries, no
// subtree sizes, no record made up for 77.
TEST(FinishImportTest, ARecordStoredUnderAnotherIdAbortsThePass) {
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
  };
  const Case cases[] = {
      {"met as a root", {record(1, "A", {}, 1), record(3, "A", {1}, 3)}},
      {"met as a child", {record(1, "A", {3}, 1), record(3, "A", {}, 3)}},
  };
  for (const Case& c : cases) {
    for (EstimatorPrecision precision : ESTIMATING) {
      SCOPED_TRACE(std::string(c.name) + " at " + precision_name(precision));
      TestStore store;
      write_records(store.explorer, c.records);
      put_record_under(store.explorer, 3, record(77, "A", {}, 3));
      Status finished = finish_import(store.explorer, precision);
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().to_string(), "error while decoding: Missing record for node ID 77");

      EXPECT_TRUE(summary_rows(store.explorer).empty());
      EXPECT_TRUE(subtree_index_rows(store.explorer).empty());
      const std::map<ObjectId, std::optional<uint64_t>> sizes = stored_subtree_sizes(store.explorer);
      EXPECT_EQ(sizes, (std::map<ObjectId, std::optional<uint64_t>>{{1, std::nullopt}, {3, std::nullopt}}));
    }
  }
}

// ---- The in-memory route against the walk over the store ------------------

// Every key and value of one database, in stored order (duplicates too).
using DatabaseRows = std::vector<std::pair<std::string, std::string>>;

DatabaseRows database_rows(const HeapDumpExplorer& explorer, const DatabaseHandle& db) {
  DatabaseRows rows;
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  if (!txn) return rows;
  Result<Cursor, StoreError> cursor = open_cursor(*txn, db);
  EXPECT_TRUE(cursor);
  if (!cursor) return rows;
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_NEXT)) {
    rows.emplace_back(std::string(static_cast<const char*>(key.mv_data), key.mv_size),
                      std::string(static_cast<const char*>(value.mv_data), value.mv_size));
  }
  return rows;
}

// The committed contents of all six databases.
std::vector<DatabaseRows> store_contents(const HeapDumpExplorer& explorer) {
  return {database_rows(explorer, explorer.primary),
          database_rows(explorer, explorer.referrers),
          database_rows(explorer, explorer.types),
          database_rows(explorer, explorer.types_size_index),
          database_rows(explorer, explorer.types_subtree_size_index),
          database_rows(explorer, explorer.type_summaries)};
}

bool scan_takes(const HeapDumpExplorer& explorer) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  return txn && scan_dense_graph(*txn, explorer.primary).has_value();
}

// The outcome of a pass as text: success, the error's text, or the text of
// an internal failure.
std::string pass_outcome(const HeapDumpExplorer& explorer, EstimatorPrecision precision, WalkRoute route) {
  try {
    const Status status = finish_import(explorer, precision, route);
    return status ? "success" : status.error().to_string();
  } catch (const InternalFailure& failure) {
    return std::string("internal failure: ") + failure.what();
  }
}

// Zeroes the page-type flags of the root page of the named database, as a
// disk fault might. LMDB keeps each named database's record in its main
// database: 48 bytes, the last 8 of them the root's page number; a page's
// flags are the two bytes at offset 10 of its header.
void wipe_root_page_type(const TestStore& store, const char* database) {
  std::string data_file = (store.dir.path() / "data.mdb").string();
  uint64_t root = 0;
  MDB_stat stat{};
  {
    const ReadTransaction txn = store.read();
    MDB_dbi main = 0;
    ASSERT_EQ(mdb_dbi_open(txn.raw(), nullptr, 0, &main), 0);
    MDB_val key{.mv_size = std::strlen(database), .mv_data = const_cast<char*>(database)};
    MDB_val value{};
    ASSERT_EQ(mdb_get(txn.raw(), main, &key, &value), 0);
    ASSERT_EQ(value.mv_size, 48u);
    std::memcpy(&root, static_cast<const char*>(value.mv_data) + 40, sizeof root);
    ASSERT_EQ(mdb_env_stat(store.explorer.env->raw(), &stat), 0);
  }
  const int fd = ::open(data_file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint16_t no_flags = 0;
  EXPECT_EQ(::pwrite(fd, &no_flags, sizeof no_flags, static_cast<off_t>(root * stat.ms_psize + 10)),
            static_cast<ssize_t>(sizeof no_flags));
  ::close(fd);
}

// Two stores built alike, one passed through each route.
struct TwinStores {
  TestStore in_memory;
  TestStore over_store;

  template <typename Build>
  explicit TwinStores(Build build) {
    build(in_memory.explorer);
    build(over_store.explorer);
  }

  // Runs the pass on both, expects the same outcome and contents and
  // returns the outcome.
  std::string expect_same_pass(EstimatorPrecision precision) {
    const std::string outcome = pass_outcome(in_memory.explorer, precision, WalkRoute::InMemoryWhenPossible);
    EXPECT_EQ(outcome, pass_outcome(over_store.explorer, precision, WalkRoute::Store));
    EXPECT_EQ(store_contents(in_memory.explorer), store_contents(over_store.explorer));
    return outcome;
  }
};

// A damaged store holds a copy of a record under a second key. Wherever the
// walk meets the copy, before or after the record under the object's own key,
// the pass ends with a decoding error that names both keys and commits
// nothing.
TEST(FinishImportTest, ACopyOfARecordUnderASecondKeyAbortsThePassWhereItIsMetTwice) {
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
    ObjectId key;
    RawObjectRecord copy;  // stored under `key`
    std::string error;
  };
  const Case cases[] = {
      {"after its record", {record(1, "A", {}, 1), record(2, "A", {1}, 2)}, 9, record(1, "A", {}, 1),
       "error while decoding: the record under key 9 has ID 1, which is stored under its own key too"},
      {"reached first through its key", {record(1, "A", {3}, 1), record(2, "A", {}, 2)}, 3, record(2, "A", {}, 2),
       "error while decoding: the record under key 3 has ID 2, which is stored under its own key too"},
      {"before its record", {record(1, "A", {}, 1), record(2, "A", {1}, 2)}, 0, record(1, "A", {}, 1),
       "error while decoding: the record under key 0 has ID 1, which is stored under its own key too"},
  };
  for (const Case& c : cases) {
    for (EstimatorPrecision precision : ESTIMATING) {
      SCOPED_TRACE(std::string(c.name) + " at " + precision_name(precision));
      TwinStores twins([&](const HeapDumpExplorer& explorer) {
        write_records(explorer, c.records);
        put_record_under(explorer, c.key, c.copy);
      });
      const std::vector<DatabaseRows> before = store_contents(twins.in_memory.explorer);
      EXPECT_EQ(twins.expect_same_pass(precision), c.error);
      EXPECT_EQ(store_contents(twins.in_memory.explorer), before);
    }
  }
}

// Records of type "C" stored under keys that are not their ids, as a damaged
// store can hold them. Written back under its own id, such a record would
// replace another object's record, or make up one that no import wrote; so
// the first one the pass reads, as a root or as a child, ends it, and
// nothing of the pass is committed. The text says whether the record's id
// has a record of its own under its key.
TEST(FinishImportTest, ARecordUnderAKeyThatIsNotItsIdEndsThePassAndChangesNothing) {
  auto stored = [](ObjectId id, std::vector<ObjectId> references, uint64_t size, const char* value) {
    RawObjectRecord r = record(id, "C", std::move(references), size);
    r.value = value;
    return r;
  };
  const RawObjectRecord id_13_under_12 = stored(13, {}, 1, "under key 12");
  const RawObjectRecord id_14_under_13 = stored(14, {1}, 2000, "under key 13");
  const RawObjectRecord own_14 = stored(14, {}, 3, "own record 14");
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
    std::vector<std::pair<ObjectId, RawObjectRecord>> damage;  // {key, record} put as they are
    std::string error;
  };
  const Case cases[] = {
      {"each record under the key before its id",
       {stored(12, {}, 1, ""), stored(13, {}, 1, ""), own_14},
       {{12, id_13_under_12}, {13, id_14_under_13}},
       "error while decoding: Missing record for node ID 13"},
      {"the same with no key 14", {stored(12, {}, 1, ""), stored(13, {}, 1, "")},
       {{12, id_13_under_12}, {13, id_14_under_13}}, "error while decoding: Missing record for node ID 13"},
      {"record 14 under key 13 as well", {stored(12, {}, 1, ""), stored(13, {}, 1, ""), own_14},
       {{13, id_14_under_13}},
       "error while decoding: the record under key 13 has ID 14, which is stored under its own key too"},
      {"record 14 under key 13 alone", {stored(12, {}, 1, ""), stored(13, {}, 1, "")}, {{13, id_14_under_13}},
       "error while decoding: Missing record for node ID 14"},
      {"a copy under a lower key", {record(1, "C", {}, 1), record(9, "C", {1}, 9)}, {{0, record(9, "C", {1}, 9)}},
       "error while decoding: the record under key 0 has ID 9, which is stored under its own key too"},
      {"met as a child", {record(1, "C", {5}, 1), record(5, "C", {}, 5), record(6, "C", {}, 6)},
       {{5, record(6, "C", {1}, 6)}},
       "error while decoding: the record under key 5 has ID 6, which is stored under its own key too"},
      {"met as a child, with no record of its own", {record(1, "C", {5}, 1), record(5, "C", {}, 5)},
       {{5, record(6, "C", {}, 6)}}, "error while decoding: Missing record for node ID 6"},
  };
  for (const Case& c : cases) {
    for (EstimatorPrecision precision : ESTIMATING) {
      SCOPED_TRACE(std::string(c.name) + " at " + precision_name(precision));
      TwinStores twins([&](const HeapDumpExplorer& explorer) {
        write_records(explorer, c.records);
        for (const auto& [key, misplaced] : c.damage) put_record_under(explorer, key, misplaced);
      });
      const std::vector<DatabaseRows> before = store_contents(twins.in_memory.explorer);
      EXPECT_EQ(twins.expect_same_pass(precision), c.error);
      EXPECT_EQ(store_contents(twins.in_memory.explorer), before);
    }
  }
}

// A page of `primary` that LMDB cannot read ends the pass with LMDB's error,
// on both routes: the scan gives up on it, and the walk over the store, in a
// transaction of its own, meets it again.
TEST(FinishImportTest, ADamagedPageOfPrimaryEndsThePassWithLmdbsError) {
  for (EstimatorPrecision precision : ESTIMATING) {
    SCOPED_TRACE(precision_name(precision));
    TwinStores twins([](const HeapDumpExplorer& explorer) {
      write_records(explorer, {record(1, "A", {2}, 1), record(2, "A", {}, 2)});
    });
    wipe_root_page_type(twins.in_memory, "primary");
    wipe_root_page_type(twins.over_store, "primary");
    EXPECT_EQ(twins.expect_same_pass(precision), "MDB_CORRUPTED: Located page was wrong type");
  }
}

// Random stores, passed twice (the second pass meets the subtree sizes and
// index entries of the first, at another precision), give the same bytes in
// every database whichever way the graph is read.
TEST_P(EstimatingPassTest, BothRoutesCommitTheSameContents) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<RawObjectRecord> records = random_records(seed, 300 * seed);
    std::mt19937_64 rng(seed);
    for (RawObjectRecord& r : records) {
      if (rng() % 7 == 0) r.value = "v\"al\\ue\n\x01 caf\xc3\xa9";
      if (rng() % 11 == 0) r.subtree_size = rng() % 5000;  // carried by the import line
      if (rng() % 13 == 0) r.type = "t\"y\tp\x1f\xc3\xa9";
      if (rng() % 3 == 0) r.type = "type " + std::to_string(rng() % 40);  // many types
    }
    TwinStores twins([&](const HeapDumpExplorer& explorer) { write_records(explorer, records); });
    ASSERT_TRUE(scan_takes(twins.in_memory.explorer));
    twins.expect_same_pass(GetParam());
    const EstimatorPrecision other =
        GetParam() == EstimatorPrecision::Exact ? EstimatorPrecision::Low : EstimatorPrecision::Exact;
    twins.expect_same_pass(other);
    twins.expect_same_pass(GetParam());
  }
}

// Entries of earlier passes under the keys the pass writes: before, among
// and after the new ones, equal to a new one or to the last new one, and
// under a key the pass does not write.
TEST(FinishImportTest, NewIndexEntriesFallAmongStoredOnesOnBothRoutes) {
  TwinStores twins([](const HeapDumpExplorer& explorer) {
    write_records(explorer, {record(1, "A", {}, 10), record(2, "A", {}, 20), record(3, "A", {}, 30),
                             record(4, "B", {}, 40), record(5, "B", {}, 50), record(6, "B", {}, 60)});
    Result<WriteTransaction, StoreError> txn = begin_write(explorer.env);
    ASSERT_TRUE(txn);
    const std::pair<const char*, SizeIndexEntry> earlier[] = {
        {"A", {25, 9}},          // between A's new entries {30, 3} and {20, 2}
        {"B", {40, 4}},          // equal to a new entry
        {"B", {5, 100}},         // after all of B's new entries
        {"B", {MAX_U64, 0}},     // before them
        {"C", {1, 1}},           // a key the pass does not write
        {"All Types", {10, 1}},  // equal to the last new entry
    };
    for (const auto& [type, entry] : earlier) {
      ASSERT_TRUE(put_size_index_entry(*txn, explorer.types_subtree_size_index, TypeSelector::named(type), entry));
    }
    ASSERT_TRUE(commit(std::move(*txn)));
  });
  ASSERT_EQ(twins.expect_same_pass(EstimatorPrecision::Exact), "success");
  const SubtreeIndexRows expected = {
      {"A", {30, 3}},         {"A", {25, 9}},         {"A", {20, 2}},         {"A", {10, 1}},
      {"All Types", {60, 6}}, {"All Types", {50, 5}}, {"All Types", {40, 4}}, {"All Types", {30, 3}},
      {"All Types", {20, 2}}, {"All Types", {10, 1}}, {"B", {MAX_U64, 0}},    {"B", {60, 6}},
      {"B", {50, 5}},         {"B", {40, 4}},         {"B", {5, 100}},        {"C", {1, 1}},
  };
  EXPECT_EQ(subtree_index_rows(twins.in_memory.explorer), expected);
}

// Stored values that the scan must not take at face value, and some that it
// may. Each is put under key 5 of a store of three records; both routes must
// end alike: the same error (or success) and the same committed contents.
TEST(FinishImportTest, DamagedAndForeignStoresEndAlikeOnBothRoutes) {
  struct Case {
    const char* name;
    std::string stored;
    bool scan_takes_it;
  };
  const Case cases[] = {
      // Taken at face value: exactly the writer's output.
      {"canonical", R"({"id":5,"type":"A","references":[1,2],"value":null,"size":4,"subtree_size":null})", true},
      {"canonical escapes",
       R"({"id":5,"type":"a\"b\\c\n\u001f","references":[],"value":"\t\u0000","size":4,"subtree_size":7})", true},
      {"canonical non-ASCII", "{\"id\":5,\"type\":\"caf\xc3\xa9\",\"references\":[5],\"value\":\"\xe6\x97\xa5\",\"size\":4,"
       "\"subtree_size\":18446744073709551615}", true},
      {"a module", R"({"id":5,"type":"builtins.module","references":[1],"value":null,"size":4,"subtree_size":null})",
       true},
      // Long enough for a page of its own, rewritten in place.
      {"canonical and long",
       R"({"id":5,"type":"A","references":[1],"value":")" + std::string(20000, 'v') + R"(","size":4,"subtree_size":null})",
       true},
      // Readable, but not in the writer's form: rewritten canonically.
      {"whitespace", R"({ "id": 5, "type": "A", "references": [1, 2], "size": 4 })", false},
      {"members in another order", R"({"type":"A","id":5,"size":4,"references":[1]})", false},
      {"an unknown member", R"({"id":5,"type":"A","references":[],"value":null,"size":4,"subtree_size":null,"x":[1]})",
       false},
      {"no value and subtree_size members", R"({"id":5,"type":"A","references":[],"size":4})", false},
      {"an escaped slash", R"({"id":5,"type":"a\/b","references":[],"value":null,"size":4,"subtree_size":null})",
       false},
      {"an escape the writer does not write",
       R"({"id":5,"type":"\u0041","references":[],"value":null,"size":4,"subtree_size":null})", false},
      {"an uppercase hex escape",
       R"({"id":5,"type":"A","references":[],"value":"\u001F","size":4,"subtree_size":null})", false},
      {"a leading zero in no number", R"({"id":5,"type":"A","references":[0],"value":null,"size":0,"subtree_size":0})",
       true},
      // Canonical, but no index key can hold the type.
      {"an empty type", R"({"id":5,"type":"","references":[],"value":null,"size":4,"subtree_size":null})", true},
      {"a type longer than a key",
       R"({"id":5,"type":")" + std::string(512, 't') + R"(","references":[],"value":null,"size":4,"subtree_size":null})",
       true},
      // Readable by the walk but not by the writer, which reads `value` too.
      {"a value that is no string", R"({"id":5,"type":"A","references":[],"value":5,"size":4,"subtree_size":null})",
       false},
      {"a value that is not UTF-8",
       "{\"id\":5,\"type\":\"A\",\"references\":[],\"value\":\"\xff\",\"size\":4,\"subtree_size\":null}", false},
      {"two value members",
       R"({"id":5,"type":"A","references":[],"value":null,"value":"x","size":4,"subtree_size":null})", false},
      // Not readable at all.
      {"garbage", "garbage", false},
      {"the array form", R"([5,"A",[],null,4,null])", false},
      {"a type that is not UTF-8",
       "{\"id\":5,\"type\":\"\xc3\",\"references\":[],\"value\":null,\"size\":4,\"subtree_size\":null}", false},
      {"a size beyond u64",
       R"({"id":5,"type":"A","references":[],"value":null,"size":18446744073709551616,"subtree_size":null})", false},
      {"a leading zero", R"({"id":5,"type":"A","references":[01],"value":null,"size":4,"subtree_size":null})", false},
      {"a record of another id", R"({"id":77,"type":"A","references":[],"value":null,"size":4,"subtree_size":null})",
       false},
      // The walk meets object 1 twice, as the record of key 1 and of key 5.
      {"a record of another id that exists",
       R"({"id":1,"type":"A","references":[],"value":null,"size":4,"subtree_size":null})", false},
  };
  for (const Case& c : cases) {
    for (EstimatorPrecision precision : ESTIMATING) {
      SCOPED_TRACE(std::string(c.name) + " at " + precision_name(precision));
      TwinStores twins([&](const HeapDumpExplorer& explorer) {
        write_records(explorer, {record(1, "A", {5, 2}, 1), record(2, "B", {5}, 2), record(9, "A", {5, 1}, 3)});
        ASSERT_TRUE(put_primary_bytes(explorer, 5, c.stored));
      });
      EXPECT_EQ(scan_takes(twins.in_memory.explorer), c.scan_takes_it);
      const std::vector<DatabaseRows> before = store_contents(twins.in_memory.explorer);
      // A failed pass leaves everything as it was.
      if (twins.expect_same_pass(precision) != "success") {
        EXPECT_EQ(store_contents(twins.in_memory.explorer), before);
      }
    }
  }
}

}  // namespace
}  // namespace varnox
