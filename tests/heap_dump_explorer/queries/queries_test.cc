/*
 * Checks the read queries on a store that holds raw records and has been through the finishing
 * import pass. The queries covered are single-object lookup with expanded references and
 * referrers, per-type counts and page counts, pages in stored order and in size order, and the
 * per-type summary rows. The QueriesTest fixture writes records and runs finish_import before any
 * query, so summaries exist and, with an estimating precision, subtree sizes too. One test builds
 * its own stores instead. Expected values come from small hand-built graphs whose sums and orders
 * can be traced by hand.
 */
#include "heap_dump_explorer/queries/queries.h"

#include <gtest/gtest.h>

#include "heap_dump_explorer/pass/finish_import.h"
#include "support/test_store.h"

namespace varnox {
namespace {

using testing::record;
using testing::TestStore;
using testing::write_records;

// The store's text for a rejected key: an empty type name fails with it, while the 512-character
// name matches nothing and gives empty results.
const char* BAD_VALSIZE = "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size";

// Keeps only the ids so result orders can be compared as plain vectors.
std::vector<ObjectId> ids_of(const std::vector<ObjectSummary>& summaries) {
  std::vector<ObjectId> ids;
  for (const ObjectSummary& s : summaries) ids.push_back(s.id);
  return ids;
}

class QueriesTest : public testing::StoreTest {
 protected:
  // Writes the records, then runs the pass that builds what the queries read; with the default
  // NoEstimates no subtree sizes are computed, and a failed pass stops the test with its error
  // text.
  void load(const std::vector<RawObjectRecord>& records, EstimatorPrecision precision = EstimatorPrecision::NoEstimates) {
    write_records(explorer(), records);
    Status pass = finish_import(explorer(), precision);
    ASSERT_TRUE(pass) << pass.error().to_string();
  }
};

// On a store with nothing written, every lookup returns an empty result rather than an error,
// except those given the empty type name.
TEST_F(QueriesTest, EmptyStoreAndKeyLimits) {
  const TypeSelector empty = TypeSelector::named("");
  const TypeSelector long_name = TypeSelector::named(std::string(512, 'x'));
  EXPECT_EQ(get_object(explorer(), 1).value(), std::nullopt);
  EXPECT_EQ(get_type_summaries(explorer())->size(), 0u);
  EXPECT_EQ(count_for_type(explorer(), TypeSelector::all_types()), 0u);
  EXPECT_EQ(get_page_count_for_type(explorer(), long_name), 0u);
  EXPECT_EQ(get_objects_by_type(explorer(), long_name, 0)->size(), 0u);
  EXPECT_EQ(get_objects_by_type_ordered_by_size(explorer(), long_name, true, std::nullopt)->size(), 0u);

  EXPECT_EQ(count_for_type(explorer(), empty).error().to_string(), BAD_VALSIZE);
  EXPECT_EQ(get_page_count_for_type(explorer(), empty).error().to_string(), BAD_VALSIZE);
  EXPECT_EQ(get_objects_by_type(explorer(), empty, std::nullopt).error().to_string(), BAD_VALSIZE);
  EXPECT_EQ(get_objects_by_type_ordered_by_size(explorer(), empty, false, 3).error().to_string(), BAD_VALSIZE);
}

TEST_F(QueriesTest, OrdersOfTypeMembersReferrersAndSizes) {
  load({record(1, "t", {}, 10), record(2, "t", {}, 10), record(256, "t", {}, 5), record(7, "s", {1, 2, 256}, 10),
        record(3, "s", {1}, 10), record(9, "s", {1}, 20)});
  // Members of t come back as 256, 1, 2, so this listing is not in numeric id order.
  EXPECT_EQ(ids_of(*get_objects_by_type(explorer(), TypeSelector::named("t"), std::nullopt)),
            (std::vector<ObjectId>{256, 1, 2}));
  // Largest size first: 9 at 20, then 3 and 7 both at 10, with 3 ahead on the tie.
  EXPECT_EQ(ids_of(*get_objects_by_type_ordered_by_size(explorer(), TypeSelector::named("s"), false, 0)),
            (std::vector<ObjectId>{9, 3, 7}));

  auto object = get_object(explorer(), 1);
  ASSERT_TRUE(object && *object);
  // Referrers of 1 come back by ascending id: 3, 7, 9.
  EXPECT_EQ(ids_of((*object)->referrers), (std::vector<ObjectId>{3, 7, 9}));
  auto seven = get_object(explorer(), 7);
  EXPECT_EQ(ids_of((*seven)->references), (std::vector<ObjectId>{1, 2, 256}));
  EXPECT_EQ((*seven)->referrers.size(), 0u);

  auto rows = get_type_summaries(explorer());
  ASSERT_TRUE(rows);
  // The All Types row comes first and totals every type: 6 objects and 10+10+5+10+10+20 = 65; s is
  // 10+10+20 = 40 and t is 10+10+5 = 25.
  EXPECT_EQ(*rows, (std::vector<std::pair<TypeSelector, TypeSummary>>{{TypeSelector::all_types(), {6, 65}},
                                                                      {TypeSelector::named("s"), {3, 40}},
                                                                      {TypeSelector::named("t"), {3, 25}}}));
}

TEST_F(QueriesTest, PagesStepThroughEntriesUpToTheLargestPageNumber) {
  std::vector<RawObjectRecord> records;
  for (ObjectId id = 1; id <= 2500; ++id) records.push_back(record(id, "t", {}, id));
  load(records);
  const TypeSelector t = TypeSelector::named("t");
  // Pages hold 1000 entries, so 2500 objects fill pages 0 and 1 and half of page 2. Pages at
  // UINT64_MAX / 1000 and beyond, where page times 1000 no longer fits in 64 bits, must come back
  // empty, and no page number returns every entry.
  struct Case {
    std::optional<uint64_t> page;
    size_t length;
  } cases[] = {{0, 1000}, {1, 1000}, {2, 500}, {3, 0}, {UINT64_MAX / 1000, 0}, {UINT64_MAX / 1000 + 1, 0},
               {UINT64_MAX, 0}, {std::nullopt, 2500}};
  for (const Case& c : cases) {
    EXPECT_EQ(get_objects_by_type(explorer(), t, c.page)->size(), c.length) << c.page.value_or(-1);
    EXPECT_EQ(get_objects_by_type_ordered_by_size(explorer(), t, false, c.page)->size(), c.length);
  }
  // The size pages continue where the previous page ended.
  auto page1 = get_objects_by_type_ordered_by_size(explorer(), t, false, 1);
  // Sizes equal ids, so page 0 holds sizes 2500 down to 1501, and page 1 starts at 1500 and ends
  // at 501.
  EXPECT_EQ(page1->front().id, 1500u);
  EXPECT_EQ(page1->back().id, 501u);
  EXPECT_EQ(get_page_count_for_type(explorer(), t), 3u);
  // Only type t exists, so the name All Types yields the total's three pages as well.
  EXPECT_EQ(get_page_count_for_type(explorer(), TypeSelector::named("All Types")), 3u);
}

TEST_F(QueriesTest, PageCountRoundsUp) {
  // 1000 objects fit one page and one more needs a second; each case gets its own TestStore so the
  // objects of one case don't count in the next.
  for (auto [n, pages] : {std::pair<uint64_t, uint64_t>{1000, 1}, {1001, 2}}) {
    TestStore store;
    std::vector<RawObjectRecord> records;
    for (ObjectId id = 0; id < n; ++id) records.push_back(record(id, "t", {}, 1));
    write_records(store.explorer, records);
    ASSERT_TRUE(finish_import(store.explorer, EstimatorPrecision::NoEstimates));
    EXPECT_EQ(get_page_count_for_type(store.explorer, TypeSelector::named("t")), pages);
  }
}

TEST_F(QueriesTest, GetObjectExpandsSummariesAndFailsOnAMissingReference) {
  RawObjectRecord with_value = record(2, "builtins.str", {}, 50);
  with_value.value = "hello";
  // 1 references 2 twice and then 3; 3 references 99, which has no record.
  load({record(1, "d", {2, 2, 3}, 10), with_value, record(3, "x", {99}, 1)});

  auto object = get_object(explorer(), 1);
  ASSERT_TRUE(object && *object);
  // Duplicate references are kept in order, and each carries its target's summary, here the value
  // of 2.
  EXPECT_EQ(ids_of((*object)->references), (std::vector<ObjectId>{2, 2, 3}));
  EXPECT_EQ((*object)->references[0].value, "hello");
  // Two references from 1 still give a single referrer entry.
  EXPECT_EQ(ids_of(get_object(explorer(), 2).value()->referrers), (std::vector<ObjectId>{1}));

  EXPECT_EQ(get_object(explorer(), 99).value(), std::nullopt);  // referenced, but no record
  // Reading 3 expands its references, so the missing 99 turns the whole lookup into a decoding
  // error.
  auto broken = get_object(explorer(), 3);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "error while decoding: Decoding error: Missing record for ID 99");
}

TEST_F(QueriesTest, SubtreeSizePagesNeedAnEstimatingPass) {
  load({record(1, "t", {2}, 10), record(2, "t", {}, 5)});
  // Ordering by subtree size finds nothing before an estimating pass has run.
  EXPECT_EQ(get_objects_by_type_ordered_by_size(explorer(), TypeSelector::named("t"), true, 0)->size(), 0u);
  // The pass can run again over the same store; Exact gives 1 the subtree size 10 + 5 = 15.
  ASSERT_TRUE(finish_import(explorer(), EstimatorPrecision::Exact));
  auto page = get_objects_by_type_ordered_by_size(explorer(), TypeSelector::named("t"), true, std::nullopt);
  EXPECT_EQ(ids_of(*page), (std::vector<ObjectId>{1, 2}));
  EXPECT_EQ((*page)[0].subtree_size, 15u);
}

}  // namespace
}  // namespace varnox
