/*
 * Tests import_lines on a fresh TestStore per fixture, with items fed from a VectorSource that can
 * be told to fail at an item and that records whether it was closed and how many detached runs it
 * made. Each test imports a list of JSON lines, then reads back through the query functions
 * (counts per type, stored records, type summaries, size-ordered lists). Together they check what
 * a successful import stores, that a failure before the commit leaves the databases empty, and how
 * a reimport changes the indexes. The helpers wrap each store call in an EXPECT, so a store error
 * fails the test but still returns a default value.
 */
#include "heap_dump_explorer/import.h"

#include <gtest/gtest.h>

#include "heap_dump_explorer/primary.h"
#include "heap_dump_explorer/queries.h"
#include "support/test_store.h"
#include "support/vector_source.h"

namespace varnox {
namespace {

using testing::TestStore;
using testing::VectorSource;

// The LMDB error text expected when a type is used as a key of unsupported size; the cases below
// reach it with an empty type and with a 512-byte one.
const char* kBadValsize = "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size";

// Builds one item in the object form, fields in a fixed order; the type is spliced in without
// escaping, so it must hold no quote or backslash, and references is raw JSON text such as "[2]".
std::string line(ObjectId id, const std::string& type, const std::string& references, uint64_t size) {
  return "{\"id\":" + std::to_string(id) + ",\"type\":\"" + type + "\",\"references\":" + references +
         ",\"size\":" + std::to_string(size) + "}";
}

class ImportTest : public ::testing::Test {
 protected:
  // Checks that the source was closed whether the import succeeded or failed, then hands the
  // status back for the test to assert on.
  Status import(std::vector<std::string> items, EstimatorPrecision precision = EstimatorPrecision::kNoEstimates) {
    VectorSource source(std::move(items));
    Status status = import_lines(store_.explorer, source, precision);
    EXPECT_TRUE(source.closed());
    return status;
  }

  // Yields 0 when the lookup fails, after recording that failure.
  uint64_t count(const TypeSelector& type) {
    StoreResult<uint64_t> n = get_count_for_type(store_.explorer, type);
    EXPECT_TRUE(n);
    return n.value_or(0);
  }

  // Yields nullopt both for an id with no record and for a failed read, and only the second is
  // flagged.
  std::optional<RawObjectRecord> stored(ObjectId id) {
    StoreResult<ReadTransaction> txn = begin_read(store_.explorer.env);
    EXPECT_TRUE(txn);
    auto record = get_raw_object_record(*txn, store_.explorer.primary, id);
    EXPECT_TRUE(record);
    return record.value_or(std::nullopt);
  }

  // Returns false at the first of these five databases that holds any entry.
  bool store_is_empty() {
    StoreResult<ReadTransaction> txn = begin_read(store_.explorer.env);
    MDB_stat stat;
    for (const DatabaseHandle* db : {&store_.explorer.primary, &store_.explorer.referrers, &store_.explorer.types,
                                     &store_.explorer.types_size_index, &store_.explorer.type_summaries}) {
      mdb_stat(txn->raw(), db->dbi, &stat);
      if (stat.ms_entries != 0) return false;
    }
    return true;
  }

  TestStore store_;
};

TEST_F(ImportTest, StoresTheCanonicalFormAndRebuildsSummaries) {
  // The first item is the object form with fields out of order, spaces, an extra field and a
  // trailing newline; the second is the array form id, type, references, value, size,
  // subtree_size. Both must come back with the extra field dropped.
  ASSERT_TRUE(import({"{ \"size\": 3, \"id\": 1, \"type\": \"t\", \"references\": [2, 2], \"extra\": {\"x\": [1]} }\n",
                      "[2,\"u\",[],\"v\",5,9]"}));
  EXPECT_EQ(stored(1), (RawObjectRecord{.id = 1, .type = "t", .references = {2, 2}, .size = 3}));
  EXPECT_EQ(stored(2), (RawObjectRecord{.id = 2, .type = "u", .value = "v", .size = 5, .subtree_size = 9}));
  EXPECT_EQ(count(TypeSelector::all_types()), 2u);
  EXPECT_EQ(count(TypeSelector::named("t")), 1u);

  // A repeated reference gives one referrer entry; a reference to an id
  // without record is stored too.
  auto object = get_object(store_.explorer, 2);
  ASSERT_TRUE(object && *object);
  ASSERT_EQ((*object)->referrers.size(), 1u);
  EXPECT_EQ((*object)->referrers[0].id, 1u);
  EXPECT_EQ(get_objects_by_type_ordered_by_size(store_.explorer, TypeSelector::all_types(), true, std::nullopt)
                ->size(),
            0u);  // an item's subtree_size gets no index entry
}

TEST_F(ImportTest, AnyFailureBeforeTheCommitStoresNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::optional<size_t> fail_at;
    std::string text;  // empty for a foreign failure
  } cases[] = {
      {"source fails after three items", {line(1, "a", "[]", 1), line(2, "a", "[]", 1), line(3, "a", "[]", 1)}, 3, ""},
      {"invalid third of five",
       {line(1, "a", "[]", 1), line(2, "a", "[]", 1), "{\"id\":3,\n\"type\":7}", line(4, "a", "[]", 1),
        line(5, "a", "[]", 1)},
       std::nullopt,
       "invalid type: integer `7`, expected a string at line 2 column 8"},
      {"empty type", {line(1, "a", "[]", 1), line(2, "", "[]", 1)}, std::nullopt, kBadValsize},
      {"512-byte type", {line(1, std::string(512, 'x'), "[]", 1)}, std::nullopt, kBadValsize},
      {"empty item", {line(1, "a", "[]", 1), ""}, std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  // All cases share store_, so each one relies on the cases before it having stored nothing.
  for (const Case& c : cases) {
    VectorSource source(c.items);
    if (c.fail_at) source.fail_at(*c.fail_at);
    Status status = import_lines(store_.explorer, source, EstimatorPrecision::kExact);
    ASSERT_FALSE(status) << c.what;
    if (c.text.empty()) {
      EXPECT_TRUE(status.error().is_foreign()) << c.what;
    } else {
      EXPECT_EQ(status.error().to_string(), c.text) << c.what;
    }
    EXPECT_TRUE(source.closed()) << c.what;
    EXPECT_TRUE(store_is_empty()) << c.what;
  }
}

TEST_F(ImportTest, BeginsItsWriteTransactionAndRunsThePassDetached) {
  VectorSource source({line(1, "a", "[]", 1)});
  ASSERT_TRUE(import_lines(store_.explorer, source, EstimatorPrecision::kNoEstimates));
  EXPECT_EQ(source.detached_runs(), 2);
}

// An identical reimport leaves one index entry; a changed size adds a second under "a" while the
// object is still listed once.
TEST_F(ImportTest, ReimportAddsIndexEntriesAndKeepsOldOnes) {
  ASSERT_TRUE(import({line(1, "a", "[5]", 10)}));
  ASSERT_TRUE(import({line(1, "a", "[5]", 10)}));  // identical: no change
  EXPECT_EQ(count(TypeSelector::named("a")), 1u);

  ASSERT_TRUE(import({line(1, "a", "[6]", 20)}));  // new size, new reference
  EXPECT_EQ(count(TypeSelector::named("a")), 2u);
  EXPECT_EQ(get_objects_by_type(store_.explorer, TypeSelector::named("a"), std::nullopt)->size(), 1u);
  auto by_size = get_objects_by_type_ordered_by_size(store_.explorer, TypeSelector::named("a"), false, std::nullopt);
  ASSERT_TRUE(by_size);
  ASSERT_EQ(by_size->size(), 2u);
  EXPECT_EQ((*by_size)[0].size, 20u);  // both entries show the current record
  EXPECT_EQ((*by_size)[1].size, 20u);

  // Changing the type keeps both "a" entries and adds one under "b"; the entry found under "a"
  // resolves to the current record, whose type is "b".
  ASSERT_TRUE(import({line(1, "b", "[]", 20)}));  // new type: listed under both
  EXPECT_EQ(count(TypeSelector::named("a")), 2u);
  EXPECT_EQ(count(TypeSelector::named("b")), 1u);
  auto under_a = get_objects_by_type(store_.explorer, TypeSelector::named("a"), std::nullopt);
  ASSERT_EQ(under_a->size(), 1u);
  EXPECT_EQ((*under_a)[0].type, "b");
}

// The summary for all types counts both records, 2, with sizes 4 + 6 = 10; the record typed "All
// Types" gets no row of its own, so there are two rows, not three.
TEST_F(ImportTest, AllTypesAsALiteralTypeHasNoRowOfItsOwn) {
  ASSERT_TRUE(import({line(1, "All Types", "[]", 4), line(2, "x", "[]", 6)}));
  auto rows = get_type_summaries(store_.explorer);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (std::pair{TypeSelector::all_types(), TypeSummary{2, 10}}));
  EXPECT_EQ((*rows)[1], (std::pair{TypeSelector::named("x"), TypeSummary{1, 6}}));
}

// The first import, at the default kNoEstimates, leaves subtree_size unset; the empty kExact
// import then fills it: object 1 refers to 2, giving 3 + 4 = 7, and object 2 alone gives 4.
TEST_F(ImportTest, EmptyImportStillRunsThePass) {
  ASSERT_TRUE(import({line(1, "a", "[2]", 3), line(2, "a", "[]", 4)}));
  EXPECT_FALSE(stored(1)->subtree_size);
  ASSERT_TRUE(import({}, EstimatorPrecision::kExact));
  EXPECT_EQ(stored(1)->subtree_size, 7u);
  EXPECT_EQ(stored(2)->subtree_size, 4u);
}

}  // namespace
}  // namespace varnox
