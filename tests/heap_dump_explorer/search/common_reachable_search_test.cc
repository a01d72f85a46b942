#include "heap_dump_explorer/search/common_reachable_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/search/search_heap.h"
#include "support/record_writes.h"
#include "support/test_store.h"

namespace varnox {
namespace {

using testing::TestStore;
using testing::write_records;

// --- The heap -------------------------------------------------------------

struct Slot {
  ObjectId id;
  uint64_t priority;
};

SearchHeap heap_of(const std::vector<Slot>& slots) {
  SearchHeap heap;
  for (const Slot& s : slots) heap.push_back(SearchEntry{.id = s.id, .priority = s.priority});
  return heap;
}

std::vector<ObjectId> ids_of(const SearchHeap& heap) {
  std::vector<ObjectId> ids;
  for (const SearchEntry& e : heap) ids.push_back(e.id);
  return ids;
}

TEST(SearchHeapTest, PopMovesTheHoleToTheBottomThenLetsTheLastRise) {
  struct Case {
    const char* name;
    std::vector<Slot> heap;  // a valid heap, in array order
    ObjectId popped;
    std::vector<ObjectId> left;
  };
  const Case cases[] = {
      {"one entry", {{1, 5}}, 1, {}},
      {"two entries", {{1, 5}, {2, 5}}, 1, {2}},
      {"three equal", {{1, 5}, {2, 5}, {3, 5}}, 1, {2, 3}},
      // The hole goes down to the right child, and 4 does not rise past the
      // equal 3.
      {"four equal", {{1, 5}, {2, 5}, {3, 5}, {4, 5}}, 1, {3, 2, 4}},
      {"ties go right at every level",
       {{1, 5}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 1}},
       1,
       {3, 2, 7, 4, 5, 6, 8}},
      // The last entry is not compared on the way down: it rises from the
      // bottom past the smaller 6.
      {"the last entry rises",
       {{1, 9}, {2, 5}, {3, 8}, {4, 1}, {5, 1}, {6, 2}, {7, 6}},
       1,
       {3, 2, 7, 4, 5, 6}},
      {"the larger child is taken", {{1, 9}, {2, 8}, {3, 4}, {4, 1}}, 1, {2, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHeap heap = heap_of(c.heap);
    std::optional<SearchEntry> popped = pop_search_entry(heap);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->id, c.popped);
    EXPECT_EQ(ids_of(heap), c.left);
  }
  SearchHeap empty;
  EXPECT_FALSE(pop_search_entry(empty));
}

TEST(SearchHeapTest, PushRisesOnlyPastStrictlySmallerParents) {
  struct Case {
    const char* name;
    std::vector<Slot> heap;
    Slot pushed;
    std::vector<ObjectId> after;
  };
  const Case cases[] = {
      {"into an empty heap", {}, {1, 5}, {1}},
      {"equal priorities keep their order", {{1, 5}, {2, 5}, {3, 5}}, {4, 5}, {1, 2, 3, 4}},
      {"stops below an equal parent", {{1, 9}, {2, 5}, {3, 5}, {4, 1}}, {5, 5}, {1, 2, 3, 4, 5}},
      {"rises to the root", {{1, 9}, {2, 5}, {3, 5}, {4, 1}}, {5, 10}, {5, 1, 3, 4, 2}},
      {"rises one level", {{1, 9}, {2, 5}, {3, 5}, {4, 1}}, {5, 6}, {1, 5, 3, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHeap heap = heap_of(c.heap);
    push_search_entry(heap, SearchEntry{.id = c.pushed.id, .priority = c.pushed.priority});
    EXPECT_EQ(ids_of(heap), c.after);
  }
}

// Interleaved pushes and pops, with many ties and priorities near the top
// of the unsigned range: every pop returns a largest waiting entry, and
// each entry comes out exactly once, with its own fields.
TEST(SearchHeapTest, PopsComeOutLargestFirst) {
  const uint64_t priorities[] = {0, 1, 2, 3, uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0}};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    SearchHeap heap;
    std::vector<Slot> waiting;
    ObjectId next_id = 0;
    for (int step = 0; step < 400; ++step) {
      if (random() % 3 != 0 || waiting.empty()) {
        const Slot slot{next_id++, priorities[random() % std::size(priorities)]};
        waiting.push_back(slot);
        push_search_entry(heap, SearchEntry{.references = {slot.id, slot.id + 1},
                                            .id = slot.id,
                                            .priority = slot.priority,
                                            .side = slot.id % 2 == 1});
        continue;
      }
      std::optional<SearchEntry> popped = pop_search_entry(heap);
      ASSERT_TRUE(popped);
      const uint64_t largest =
          std::max_element(waiting.begin(), waiting.end(), [](const Slot& a, const Slot& b) {
            return a.priority < b.priority;
          })->priority;
      ASSERT_EQ(popped->priority, largest);
      auto found = std::find_if(waiting.begin(), waiting.end(), [&](const Slot& s) { return s.id == popped->id; });
      ASSERT_NE(found, waiting.end()) << "entry " << popped->id << " popped twice";
      EXPECT_EQ(found->priority, popped->priority);
      EXPECT_EQ(popped->side, popped->id % 2 == 1);
      EXPECT_EQ(popped->references, (std::vector<ObjectId>{popped->id, popped->id + 1}));
      waiting.erase(found);
      ASSERT_EQ(heap.size(), waiting.size());
    }
  }
}

// --- The search -----------------------------------------------------------

RawObjectRecord sized(ObjectId id, std::vector<ObjectId> references, uint64_t subtree_size) {
  RawObjectRecord r = testing::record(id, "t", std::move(references), 1);
  r.subtree_size = subtree_size;
  return r;
}

RawObjectRecord unsized(ObjectId id, std::vector<ObjectId> references) {
  return testing::record(id, "t", std::move(references), 1);
}

RawObjectRecord module(ObjectId id, std::vector<ObjectId> references, std::optional<uint64_t> subtree_size) {
  RawObjectRecord r = testing::record(id, std::string(MODULE_TYPE_NAME), std::move(references), 1);
  r.subtree_size = subtree_size;
  return r;
}

struct SearchCase {
  const char* name;
  std::vector<RawObjectRecord> records;
  ObjectId obj_id1;
  ObjectId obj_id2;
  std::optional<ObjectId> found;  // the result when `error` is empty
  std::string error;              // the text of the expected message error
};

void run_cases(const std::vector<SearchCase>& cases) {
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store;
    write_records(store.explorer, c.records);
    Result<std::optional<ObjectId>> found = find_largest_common_reachable_object(store.explorer, c.obj_id1, c.obj_id2);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << "expected an error";
      EXPECT_EQ(found.error(), Error::message(c.error)) << found.error().to_string();
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.found);
  }
}

TEST(CommonReachableSearchTest, FindsTheLargestCommonObject) {
  run_cases({
      {"the larger of two common objects", {sized(1, {3, 4}, 20), sized(2, {3, 4}, 20), sized(3, {}, 5),
                                            sized(4, {}, 8)}, 1, 2, 4, ""},
      {"deeper but larger",
       {sized(1, {3, 5}, 30), sized(2, {4, 5}, 30), sized(3, {6}, 25), sized(4, {6}, 25), sized(5, {}, 5),
        sized(6, {}, 20)},
       1,
       2,
       6,
       ""},
      {"one object reaches the other", {sized(1, {2}, 20), sized(2, {3}, 10), sized(3, {}, 1)}, 1, 2, 2, ""},
      {"nothing in common", {sized(1, {3}, 20), sized(2, {4}, 20), sized(3, {}, 5), sized(4, {}, 5)}, 1, 2,
       std::nullopt, ""},
      {"referrers are not followed", {sized(1, {}, 1), sized(2, {}, 1), sized(3, {1, 2}, 3)}, 1, 2, std::nullopt,
       ""},
      {"the same id twice", {sized(1, {2}, 10), sized(2, {}, 1)}, 1, 1, 1, ""},
      {"cycles end", {sized(1, {3}, 20), sized(3, {1}, 20), sized(2, {4}, 20), sized(4, {2}, 20)}, 1, 2,
       std::nullopt, ""},
  });
}

// Graphs where the seeds tie and so do all other objects, so only the heap's
// exchange rules decide which common object is taken first. A heap that
// sifted the last entry down from the root, or sent the hole left on ties,
// answers 3 in both; one that kept ties in push order answers 3 in the
// second.
TEST(CommonReachableSearchTest, TieOrderDecidesTheResult) {
  run_cases({
      {"ties among the common objects",
       {sized(1, {4, 3}, 9), sized(2, {4, 3}, 9), sized(3, {}, 5), sized(4, {}, 5)},
       1,
       2,
       4,
       ""},
      {"a tie lets the second search reach the first seed",
       {sized(1, {4, 3}, 9), sized(2, {3, 4}, 9), sized(3, {1}, 5), sized(4, {}, 5)},
       1,
       2,
       1,
       ""},
  });
}

TEST(CommonReachableSearchTest, ModulesAreEnteredOnlyAsSeeds) {
  run_cases({
      {"the same module twice", {module(1, {}, 5)}, 1, 1, 1, ""},
      {"a module seed is expanded", {module(1, {3}, 10), sized(2, {3}, 10), sized(3, {}, 4)}, 1, 2, 3, ""},
      {"a module seed is not entered from the other seed", {module(1, {}, 10), sized(2, {1}, 20)}, 1, 2,
       std::nullopt, ""},
      // Nothing behind a referenced module is read, so neither the common 4
      // nor the missing 99 is met.
      {"a referenced module is not entered",
       {sized(1, {3}, 20), sized(2, {3}, 20), module(3, {4, 99}, 10), sized(4, {}, 5)},
       1,
       2,
       std::nullopt,
       ""},
      {"a referenced module needs no subtree size",
       {sized(1, {3, 4}, 20), sized(2, {3, 4}, 20), module(3, {}, std::nullopt), sized(4, {}, 5)},
       1,
       2,
       4,
       ""},
  });
}

TEST(CommonReachableSearchTest, Failures) {
  run_cases({
      {"no subtree sizes at all", {unsized(1, {3}), unsized(2, {3}), unsized(3, {})}, 1, 2, std::nullopt,
       "No subtree size in 1"},
      {"second seed without subtree size", {sized(1, {}, 5), unsized(2, {})}, 1, 2, std::nullopt,
       "No subtree size in 2"},
      {"first seed absent", {sized(2, {}, 5)}, 1, 2, std::nullopt, "Object ID 1 not found in database"},
      {"both seeds absent", {}, 1, 2, std::nullopt, "Object ID 1 not found in database"},
      {"first seed unsized, second absent", {unsized(1, {})}, 1, 2, std::nullopt, "No subtree size in 1"},
      {"second seed absent", {sized(1, {}, 5)}, 1, 2, std::nullopt, "Object ID 2 not found in database"},
      // 2 is expanded before 3, the common object, is taken the second time.
      {"a missing reference before the common object",
       {sized(1, {3}, 20), sized(2, {3, 99}, 15), sized(3, {}, 5)},
       1,
       2,
       std::nullopt,
       "Object ID 99 not found in database"},
      {"a reference without subtree size", {sized(1, {3}, 20), sized(2, {3}, 20), unsized(3, {})}, 1, 2,
       std::nullopt, "No subtree size in 3"},
      // The seeds tie and the first stays at the root, so its references are
      // read before the second seed finds the common id.
      {"the same id twice with a missing reference", {sized(1, {99}, 10)}, 1, 1, std::nullopt,
       "Object ID 99 not found in database"},
      {"the same id twice with an unsized reference", {sized(1, {2}, 10), unsized(2, {})}, 1, 1, std::nullopt,
       "No subtree size in 2"},
      // Which seed is expanded first shows in which missing id is named.
      {"equal seeds: the first is expanded first", {sized(1, {98}, 10), sized(2, {99}, 10)}, 1, 2, std::nullopt,
       "Object ID 98 not found in database"},
      {"a larger second seed is expanded first", {sized(1, {98}, 10), sized(2, {99}, 11)}, 1, 2, std::nullopt,
       "Object ID 99 not found in database"},
  });
}

// A damaged store holds, under key 3, the record of id 77: the search
// would report 77, which names no record, as the common object.
TEST(CommonReachableSearchTest, ARecordStoredUnderAnotherIdEndsTheSearch) {
  TestStore store;
  write_records(store.explorer, {sized(1, {3}, 20), sized(2, {3}, 20), sized(3, {}, 5)});
  std::string stored;
  raw_object_record_to_json(sized(77, {}, 5), stored);
  ASSERT_TRUE(testing::put_primary_bytes(store.explorer, 3, stored));
  Result<std::optional<ObjectId>> found = find_largest_common_reachable_object(store.explorer, 1, 2);
  ASSERT_FALSE(found) << "expected an error";
  ASSERT_TRUE(found.error().is_store_error());
  EXPECT_EQ(found.error().to_string(), "error while decoding: the record under key 3 has ID 77");
}

}  // namespace
}  // namespace varnox
