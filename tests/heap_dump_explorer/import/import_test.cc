#include "heap_dump_explorer/import/import.h"

#include <gtest/gtest.h>

#include <tuple>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/pass/finish_import.h"
#include "heap_dump_explorer/queries/queries.h"
#include "heap_dump_explorer/store/primary.h"
#include "support/test_store.h"
#include "support/vector_source.h"

namespace varnox {
namespace {

using testing::TestStore;
using testing::VectorSource;

// A bound that writes out the gathered writes after every record.
constexpr size_t EVERY_RECORD = 1;

const char* BAD_VALSIZE = "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size";

std::string line(ObjectId id, const std::string& type, const std::string& references, uint64_t size) {
  return "{\"id\":" + std::to_string(id) + ",\"type\":\"" + type + "\",\"references\":" + references +
         ",\"size\":" + std::to_string(size) + "}";
}

bool is_empty(const HeapDumpExplorer& explorer) {
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  MDB_stat stat;
  for (const DatabaseHandle* db : {&explorer.primary, &explorer.referrers, &explorer.types, &explorer.types_size_index,
                                   &explorer.type_summaries}) {
    mdb_stat(txn->raw(), db->dbi, &stat);
    if (stat.ms_entries != 0) return false;
  }
  return true;
}

// Every key and value (every duplicate) of the six databases, in order.
using Contents = std::vector<std::tuple<int, std::string, std::string>>;

Contents contents(const HeapDumpExplorer& explorer) {
  Contents all;
  Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
  EXPECT_TRUE(txn);
  const DatabaseHandle* dbs[] = {&explorer.primary,          &explorer.referrers,
                                 &explorer.types,            &explorer.types_size_index,
                                 &explorer.types_subtree_size_index, &explorer.type_summaries};
  for (int i = 0; i < 6; ++i) {
    Result<Cursor, StoreError> cursor = open_cursor(*txn, *dbs[i]);
    EXPECT_TRUE(cursor);
    MDB_val key, value;
    for (int rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_NEXT)) {
      all.emplace_back(i, std::string(static_cast<const char*>(key.mv_data), key.mv_size),
                       std::string(static_cast<const char*>(value.mv_data), value.mv_size));
    }
  }
  return all;
}

class ImportTest : public testing::StoreTest {
 protected:
  Status import(std::vector<std::string> items, EstimatorPrecision precision = EstimatorPrecision::NoEstimates) {
    VectorSource source(std::move(items));
    Status status = import_lines(explorer(), source, precision);
    EXPECT_TRUE(source.closed());
    return status;
  }

  uint64_t count(const TypeSelector& type) {
    Result<uint64_t, StoreError> n = count_for_type(explorer(), type);
    EXPECT_TRUE(n);
    return n.value_or(0);
  }

  std::optional<RawObjectRecord> stored(ObjectId id) {
    Result<ReadTransaction, StoreError> txn = begin_read(explorer().env);
    EXPECT_TRUE(txn);
    auto record = get_raw_object_record(*txn, explorer().primary, id);
    EXPECT_TRUE(record);
    return record.value_or(std::nullopt);
  }

  bool store_is_empty() { return is_empty(explorer()); }
};

TEST_F(ImportTest, StoresTheCanonicalFormAndRebuildsSummaries) {
  ASSERT_TRUE(import({"{ \"size\": 3, \"id\": 1, \"type\": \"t\", \"references\": [2, 2], \"extra\": {\"x\": [1]} }\n",
                      "[2,\"u\",[],\"v\",5,9]"}));
  EXPECT_EQ(stored(1), (RawObjectRecord{.id = 1, .type = "t", .references = {2, 2}, .size = 3}));
  EXPECT_EQ(stored(2), (RawObjectRecord{.id = 2, .type = "u", .value = "v", .size = 5, .subtree_size = 9}));
  EXPECT_EQ(count(TypeSelector::all_types()), 2u);
  EXPECT_EQ(count(TypeSelector::named("t")), 1u);

  // A repeated reference gives one referrer entry; a reference to an id
  // without record is stored too.
  auto object = get_object(explorer(), 2);
  ASSERT_TRUE(object && *object);
  ASSERT_EQ((*object)->referrers.size(), 1u);
  EXPECT_EQ((*object)->referrers[0].id, 1u);
  EXPECT_EQ(get_objects_by_type_ordered_by_size(explorer(), TypeSelector::all_types(), true, std::nullopt)
                ->size(),
            0u);  // an item's subtree_size gets no index entry
}

TEST_F(ImportTest, AnyFailureBeforeTheCommitStoresNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::optional<size_t> fail_at;
    std::string text;  // empty for a foreign failure
    size_t taken;      // items taken from the source: none after the failing one
  } cases[] = {
      {"source fails after three items",
       {line(1, "a", "[]", 1), line(2, "a", "[]", 1), line(3, "a", "[]", 1)},
       3,
       "",
       3},
      {"invalid third of five",
       {line(1, "a", "[]", 1), line(2, "a", "[]", 1), "{\"id\":3,\n\"type\":7}", line(4, "a", "[]", 1),
        line(5, "a", "[]", 1)},
       std::nullopt,
       "invalid type: integer `7`, expected a string at line 2 column 8",
       3},
      {"empty type", {line(1, "a", "[]", 1), line(2, "", "[]", 1), line(3, "a", "[]", 1)}, std::nullopt, BAD_VALSIZE, 2},
      {"512-byte type",
       {line(1, std::string(512, 'x'), "[]", 1), line(2, "a", "[]", 1)},
       std::nullopt,
       BAD_VALSIZE,
       1},
      {"empty item", {line(1, "a", "[]", 1), ""}, std::nullopt, "EOF while parsing a value at line 1 column 0", 2},
  };
  // Once in one batch, and once with the earlier items written out before
  // the failure.
  for (size_t bound : {IMPORT_BATCH_BOUND, EVERY_RECORD}) {
    for (const Case& c : cases) {
      VectorSource source(c.items);
      if (c.fail_at) source.fail_at(*c.fail_at);
      Status status = import_lines(explorer(), source, EstimatorPrecision::Exact, bound);
      ASSERT_FALSE(status) << c.what << ", bound " << bound;
      if (c.text.empty()) {
        EXPECT_TRUE(status.error().is_foreign()) << c.what << ", bound " << bound;
      } else {
        EXPECT_EQ(status.error().to_string(), c.text) << c.what << ", bound " << bound;
      }
      EXPECT_EQ(source.taken(), c.taken) << c.what << ", bound " << bound;
      EXPECT_TRUE(source.closed()) << c.what << ", bound " << bound;
      EXPECT_TRUE(store_is_empty()) << c.what << ", bound " << bound;
    }
  }
}

// The caller's last look for an interrupt comes once every item is written,
// before the commit: an interrupt then still stores nothing, and the pass
// does not run.
TEST_F(ImportTest, AnInterruptBeforeTheCommitStoresNothing) {
  for (size_t bound : {IMPORT_BATCH_BOUND, EVERY_RECORD}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    VectorSource source({line(1, "a", "[2]", 1), line(2, "a", "[]", 1)});
    source.interrupt();
    Status status = import_lines(explorer(), source, EstimatorPrecision::Exact, bound);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is_foreign());
    EXPECT_EQ(source.taken(), 2u);
    EXPECT_EQ(source.interrupt_checks(), 1);
    EXPECT_EQ(source.detached_runs(), 1);  // the wait for the writer lock alone
    EXPECT_TRUE(source.closed());
    EXPECT_TRUE(store_is_empty());
  }
}

// A store failure of writes still gathered when a later item fails is the
// one reported: writes in item order would have met it first.
TEST_F(ImportTest, AStoreFailureOfGatheredWritesWinsOverALaterFailure) {
  std::vector<std::string> filling;  // more than the shrunken map holds
  for (ObjectId id = 1; id <= 200; ++id) {
    filling.push_back("{\"id\":" + std::to_string(id) + ",\"type\":\"t\",\"references\":[],\"value\":\"" +
                      std::string(1000, 'v') + "\",\"size\":1}");
  }
  struct Case {
    const char* what;
    std::string last;  // the later item; empty for a failure of the source
  } cases[] = {
      {"an invalid item", "{\"id\":"},
      {"an empty type", line(300, "", "[]", 1)},
      {"a failure of the source", ""},
  };
  for (const Case& c : cases) {
    TestStore store;
    // No transaction is active; the map shrinks to what the six empty
    // databases use, and the import cannot grow it.
    ASSERT_EQ(mdb_env_set_mapsize(store.explorer.env->raw(), 1), 0);
    std::vector<std::string> items = filling;
    if (!c.last.empty()) items.push_back(c.last);
    VectorSource source(items);
    if (c.last.empty()) source.fail_at(items.size());
    Status status = import_lines(store.explorer, source, EstimatorPrecision::NoEstimates);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().to_string(), "MDB_MAP_FULL: Environment mapsize limit reached") << c.what;
    EXPECT_TRUE(source.closed()) << c.what;
  }
}

TEST_F(ImportTest, BeginsItsWriteTransactionAndRunsThePassDetached) {
  VectorSource source({line(1, "a", "[]", 1)});
  ASSERT_TRUE(import_lines(explorer(), source, EstimatorPrecision::NoEstimates));
  EXPECT_EQ(source.detached_runs(), 2);
}

TEST_F(ImportTest, ReimportAddsIndexEntriesAndKeepsOldOnes) {
  ASSERT_TRUE(import({line(1, "a", "[5]", 10)}));
  ASSERT_TRUE(import({line(1, "a", "[5]", 10)}));  // identical: no change
  EXPECT_EQ(count(TypeSelector::named("a")), 1u);

  ASSERT_TRUE(import({line(1, "a", "[6]", 20)}));  // new size, new reference
  EXPECT_EQ(count(TypeSelector::named("a")), 2u);
  EXPECT_EQ(get_objects_by_type(explorer(), TypeSelector::named("a"), std::nullopt)->size(), 1u);
  auto by_size = get_objects_by_type_ordered_by_size(explorer(), TypeSelector::named("a"), false, std::nullopt);
  ASSERT_TRUE(by_size);
  ASSERT_EQ(by_size->size(), 2u);
  EXPECT_EQ((*by_size)[0].size, 20u);  // both entries show the current record
  EXPECT_EQ((*by_size)[1].size, 20u);

  ASSERT_TRUE(import({line(1, "b", "[]", 20)}));  // new type: listed under both
  EXPECT_EQ(count(TypeSelector::named("a")), 2u);
  EXPECT_EQ(count(TypeSelector::named("b")), 1u);
  auto under_a = get_objects_by_type(explorer(), TypeSelector::named("a"), std::nullopt);
  ASSERT_EQ(under_a->size(), 1u);
  EXPECT_EQ((*under_a)[0].type, "b");
}

TEST_F(ImportTest, AllTypesAsALiteralTypeHasNoRowOfItsOwn) {
  ASSERT_TRUE(import({line(1, "All Types", "[]", 4), line(2, "x", "[]", 6)}));
  auto rows = get_type_summaries(explorer());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (std::pair{TypeSelector::all_types(), TypeSummary{2, 10}}));
  EXPECT_EQ((*rows)[1], (std::pair{TypeSelector::named("x"), TypeSummary{1, 6}}));
}

TEST_F(ImportTest, EmptyImportStillRunsThePass) {
  ASSERT_TRUE(import({line(1, "a", "[2]", 3), line(2, "a", "[]", 4)}));
  EXPECT_FALSE(stored(1)->subtree_size);
  ASSERT_TRUE(import({}, EstimatorPrecision::Exact));
  EXPECT_EQ(stored(1)->subtree_size, 7u);
  EXPECT_EQ(stored(2)->subtree_size, 4u);
}

}  // namespace


namespace {

// Records shaped to meet every order the databases have: ids above and
// below 256 (duplicates order by the low byte first), ids seen again later
// with another type, size and references, references into other records and
// to ids without a record, repeated references, equal sizes, type keys that
// are prefixes of others, bytes above 0x7f, "All Types" as a type, and a key
// of LMDB's maximum size. `round` 1 continues a store that round 0 wrote,
// with keys below, among and above the stored ones.
std::vector<RawObjectRecord> mixed_records(int round) {
  const std::string types[] = {"builtins.dict", "builtins.str", "All Types", "A", "AB", "B", "\xc3\xa9t\xc3\xa9",
                               std::string(511, 'x'), round == 0 ? "builtins.module" : "zz.later"};
  std::vector<RawObjectRecord> records;
  uint64_t state = 12345 + round;
  const auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  for (int i = 0; i < 300; ++i) {
    RawObjectRecord r;
    r.id = round * 2000 + next() % 3000;  // round 1 reaches past round 0's ids
    if (i >= 40 && i % 40 == 0) r.id = records[i - 37].id;  // seen again, in a later batch
    r.type = types[next() % std::size(types)];
    for (uint64_t n = next() % 5; n > 0; --n) {
      const uint64_t pick = next() % 10;
      r.references.push_back(pick == 0 ? 900'000 + i : pick == 1 && !r.references.empty() ? r.references.back()
                                                                                          : next() % 5000);
    }
    if (i % 3 == 0) r.value = "v\"" + std::to_string(i);
    r.size = next() % 50;
    if (i % 7 == 0) r.subtree_size = next() % 1000;
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<std::string> as_items(const std::vector<RawObjectRecord>& records) {
  std::vector<std::string> items;
  for (const RawObjectRecord& r : records) {
    items.emplace_back();
    raw_object_record_to_json(r, items.back());
  }
  return items;
}

// Whatever the bound, the batches store what writes in item order store:
// all six databases, byte for byte, after a first import and after a second
// one onto it.
TEST(ImportBatchesTest, StoreWhatWritesInItemOrderStore) {
  for (size_t bound : {EVERY_RECORD, size_t{4096}, IMPORT_BATCH_BOUND}) {
    TestStore batched, in_order;
    for (int round = 0; round < 2; ++round) {
      const std::vector<RawObjectRecord> records = mixed_records(round);
      const EstimatorPrecision precision = round == 0 ? EstimatorPrecision::NoEstimates : EstimatorPrecision::Exact;
      VectorSource source(as_items(records));
      ASSERT_TRUE(import_lines(batched.explorer, source, precision, bound)) << "bound " << bound;
      testing::write_records(in_order.explorer, records);
      ASSERT_TRUE(finish_import(in_order.explorer, precision));
      EXPECT_EQ(contents(batched.explorer), contents(in_order.explorer)) << "bound " << bound << ", round " << round;
    }
  }
}

// Within one batch and across batches.
TEST(ImportBatchesTest, TheLastRecordOfAnIdWins) {
  for (size_t bound : {EVERY_RECORD, IMPORT_BATCH_BOUND}) {
    TestStore store;
    VectorSource source({line(7, "a", "[1]", 1), line(8, "b", "[7]", 2), line(7, "c", "[2]", 3)});
    ASSERT_TRUE(import_lines(store.explorer, source, EstimatorPrecision::NoEstimates, bound));
    Result<ReadTransaction, StoreError> txn = begin_read(store.explorer.env);
    ASSERT_TRUE(txn);
    EXPECT_EQ(get_raw_object_record(*txn, store.explorer.primary, 7).value_or(std::nullopt),
              (RawObjectRecord{.id = 7, .type = "c", .references = {2}, .size = 3}))
        << "bound " << bound;
  }
}

}  // namespace
}  // namespace varnox
