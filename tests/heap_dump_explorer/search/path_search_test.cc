/*
 * Exercises find_path_between_objects on small hand-built stores filled by write_records, with no
 * finishing pass, so subtree sizes exist only where a record sets them. Each case names a start,
 * an end and a set of ids to avoid. It expects the ids of the returned chain, no chain, or a
 * message error. The cases pin down the start and end rules, the cut by subtree size, how a
 * missing record ends the search, and which of several chains is taken. The last test checks that
 * each step returns its object's stored summary.
 */
#include "heap_dump_explorer/search/path_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "heap_dump_explorer/json/record_json.h"
#include "support/record_writes.h"
#include "support/test_store.h"

namespace varnox {
namespace {

using testing::TestStore;
using testing::write_records;

// An object of type "t" and size 1, without subtree size.
RawObjectRecord obj(ObjectId id, std::vector<ObjectId> references) {
  return testing::record(id, "t", std::move(references), 1);
}

// Sets the subtree size that the cut compares with the end's.
RawObjectRecord sized(ObjectId id, std::vector<ObjectId> references, uint64_t subtree_size) {
  RawObjectRecord r = obj(id, std::move(references));
  r.subtree_size = subtree_size;
  return r;
}

// A record of the module type; the cases expect it to be expanded as a start but never entered
// along the way or reached as an end.
RawObjectRecord module(ObjectId id, std::vector<ObjectId> references) {
  return testing::record(id, std::string(MODULE_TYPE_NAME), std::move(references), 1);
}

using Path = std::optional<std::vector<ObjectId>>;

struct PathCase {
  const char* name;
  std::vector<RawObjectRecord> records;
  ObjectId start;
  ObjectId end;
  // Ids the search may not enter; the start is expanded even when listed here.
  ObjectIdSet avoiding;
  Path path;          // the ids of the result when `error` is empty
  std::string error;  // the text of the expected message error
};

// Each case gets a fresh store, so records never carry over between cases.
void run_cases(const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store;
    write_records(store.explorer, c.records);
    Result<std::optional<std::vector<ObjectSummary>>> found =
        find_path_between_objects(store.explorer, c.start, c.end, c.avoiding);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << "expected an error";
      // The search's own failures are messages, not storage errors.
      EXPECT_EQ(found.error(), Error::message(c.error)) << found.error().to_string();
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    // No chain stays nullopt, which is distinct from an empty list of ids.
    Path ids;
    if (*found) {
      ids.emplace();
      for (const ObjectSummary& s : **found) ids->push_back(s.id);
    }
    EXPECT_EQ(ids, c.path);
  }
}

// Start equal to end returns just the start, even when it is avoided or a module; a missing start
// is reported before a missing end.
TEST(PathSearchTest, StartAndEndRules) {
  run_cases({
      {"start equal to end", {obj(1, {2}), obj(2, {})}, 1, 1, {}, std::vector<ObjectId>{1}, ""},
      {"start equal to end, avoided", {obj(1, {})}, 1, 1, {1}, std::vector<ObjectId>{1}, ""},
      {"start equal to end, a module", {module(1, {})}, 1, 1, {}, std::vector<ObjectId>{1}, ""},
      {"an avoided start is expanded", {obj(1, {2}), obj(2, {})}, 1, 2, {1}, std::vector<ObjectId>{1, 2}, ""},
      {"a module start is expanded", {module(1, {2}), obj(2, {})}, 1, 2, {}, std::vector<ObjectId>{1, 2}, ""},
      {"an avoided end", {obj(1, {2}), obj(2, {})}, 1, 2, {2}, std::nullopt, ""},
      {"a module end", {obj(1, {2}), module(2, {})}, 1, 2, {}, std::nullopt, ""},
      {"an empty avoiding set changes nothing", {obj(1, {2}), obj(2, {})}, 1, 2, {}, std::vector<ObjectId>{1, 2},
       ""},
      {"neither start nor end stored", {obj(3, {})}, 1, 2, {}, std::nullopt, "Start ID 1 not found in database"},
      {"end not stored", {obj(1, {2})}, 1, 2, {}, std::nullopt, "End ID 2 not found in database"},
  });
}

// An object is not expanded when its subtree size is below the end's. Equal sizes pass, and a
// missing size on either side turns the cut off. In the first case 4 < 5, so 1 is never expanded
// and nothing is found.
TEST(PathSearchTest, SubtreeSizeCut) {
  run_cases({
      // The cut comes before the references are read: the missing 99 is
      // never met.
      {"start smaller than end", {sized(1, {99, 2}, 4), sized(2, {}, 5)}, 1, 2, {}, std::nullopt, ""},
      {"start equal to end size", {sized(1, {2}, 5), sized(2, {}, 5)}, 1, 2, {}, std::vector<ObjectId>{1, 2}, ""},
      {"end without subtree size", {sized(1, {2}, 1), obj(2, {})}, 1, 2, {}, std::vector<ObjectId>{1, 2}, ""},
      {"start without subtree size", {obj(1, {2}), sized(2, {}, 5)}, 1, 2, {}, std::vector<ObjectId>{1, 2}, ""},
      // 2 is too small to lead to 5 and is not expanded; the longer chain
      // through 3 is taken. 2's reference to the missing 99 is never read,
      // and the second reference to the cut 2 is skipped unread.
      {"a cut object in the middle",
       {sized(1, {2, 3}, 100), sized(2, {99, 5}, 9), sized(3, {4, 2}, 50), sized(4, {5}, 10), sized(5, {}, 10)},
       1,
       5,
       {},
       std::vector<ObjectId>{1, 3, 4, 5},
       ""},
  });
}

// Expanding an object reads the record of every reference, so one missing record fails the search
// even where another chain exists. References that are avoided, that sit behind a module, or that
// belong to objects still unexpanded when the end is found are never read.
TEST(PathSearchTest, MissingReferencedRecord) {
  run_cases({
      // 4 is queued through 2, but 3 is expanded before 4 is taken.
      {"fails although another chain exists",
       {obj(1, {2, 3}), obj(2, {4}), obj(3, {99}), obj(4, {})},
       1,
       4,
       {},
       std::nullopt,
       "Decoding error: Missing record for ID 99"},
      {"every reference of an expanded object is read",
       {obj(1, {2, 99}), obj(2, {})},
       1,
       2,
       {},
       std::nullopt,
       "Decoding error: Missing record for ID 99"},
      {"harmless when avoided",
       {obj(1, {2, 3}), obj(2, {4}), obj(3, {99}), obj(4, {})},
       1,
       4,
       {99},
       std::vector<ObjectId>{1, 2, 4},
       ""},
      {"harmless behind the end", {obj(1, {2, 3}), obj(2, {}), obj(3, {99})}, 1, 2, {},
       std::vector<ObjectId>{1, 2}, ""},
      {"harmless behind a module", {obj(1, {2, 3}), module(2, {99}), obj(3, {})}, 1, 3, {},
       std::vector<ObjectId>{1, 3}, ""},
  });
}

// A damaged store holds, under one key, the record of another id. Taken as
// it is, the search would queue the object under the key and know it by the
// record's id, and its chain of parents would not lead back to the start.
TEST(PathSearchTest, ARecordStoredUnderAnotherIdEndsTheSearch) {
  // Each case writes the normal records, then puts under one key the JSON of a record for a
  // different id.
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
    ObjectId key;
    RawObjectRecord stored;  // under `key`
    ObjectId start;
    ObjectId end;
    std::string error;
  };
  // The mismatch sits at the start, at a referenced object whose own id also has a record, and at
  // the end.
  const Case cases[] = {
      {"the start", {obj(2, {3}), obj(3, {})}, 1, obj(2, {2}), 1, 3,
       "error while decoding: the record under key 1 has ID 2"},
      {"a reference, whose id has a record", {obj(1, {2}), obj(3, {}), obj(5, {3})}, 2, obj(5, {3}), 1, 3,
       "error while decoding: the record under key 2 has ID 5"},
      {"the end", {obj(1, {3})}, 3, obj(4, {}), 1, 3, "error while decoding: the record under key 3 has ID 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store;
    write_records(store.explorer, c.records);
    std::string stored;
    raw_object_record_to_json(c.stored, stored);
    // In the first and last cases nothing was stored under this key before.
    ASSERT_TRUE(testing::put_primary_bytes(store.explorer, c.key, stored));
    Result<std::optional<std::vector<ObjectSummary>>> found =
        find_path_between_objects(store.explorer, c.start, c.end, {});
    ASSERT_FALSE(found) << "expected an error";
    ASSERT_TRUE(found.error().is_store_error());
    // A mismatch surfaces as a store error of kind Decoding, not as a message like the errors in
    // run_cases.
    EXPECT_EQ(found.error().store_error().kind(), StoreError::Kind::Decoding);
    EXPECT_EQ(found.error().to_string(), c.error);
  }
}

// The search goes outward one step at a time, so the chain with the fewest steps wins; among
// equally short chains, the object queued first is expanded first and becomes the predecessor.
TEST(PathSearchTest, ChainChoice) {
  // In the second case 1 lists 3 before 2, so 3 is expanded first and reaches 4, giving 1, 3, 4.
  // Duplicate references and a reference back to 1 leave the chain 1, 2, 3 unchanged.
  run_cases({
      {"the shortest chain, not the first followed",
       {obj(1, {2, 3}), obj(2, {4}), obj(4, {5}), obj(3, {5}), obj(5, {})},
       1,
       5,
       {},
       std::vector<ObjectId>{1, 3, 5},
       ""},
      {"reference order decides between equal chains",
       {obj(1, {3, 2}), obj(2, {4}), obj(3, {4}), obj(4, {})},
       1,
       4,
       {},
       std::vector<ObjectId>{1, 3, 4},
       ""},
      // 5 is queued before 4 (its referrer 2 was expanded first), so 5 is
      // expanded first and becomes 6's predecessor.
      {"queue order decides between equal chains",
       {obj(1, {2, 3}), obj(2, {5}), obj(3, {4}), obj(4, {6}), obj(5, {6}), obj(6, {})},
       1,
       6,
       {},
       std::vector<ObjectId>{1, 2, 5, 6},
       ""},
      {"avoided objects are routed around",
       {obj(1, {2, 3}), obj(2, {4}), obj(3, {5}), obj(5, {4}), obj(4, {})},
       1,
       4,
       {2},
       std::vector<ObjectId>{1, 3, 5, 4},
       ""},
      {"modules are routed around",
       {obj(1, {2, 3}), module(2, {4}), obj(3, {5}), obj(5, {4}), obj(4, {})},
       1,
       4,
       {},
       std::vector<ObjectId>{1, 3, 5, 4},
       ""},
      {"duplicate references and a reference back to the start",
       {obj(1, {2, 2}), obj(2, {1, 3}), obj(3, {})},
       1,
       3,
       {},
       std::vector<ObjectId>{1, 2, 3},
       ""},
      {"referrers are not followed", {obj(1, {}), obj(2, {1})}, 1, 2, {}, std::nullopt, ""},
      {"a cycle without the end", {obj(1, {2}), obj(2, {1}), obj(3, {})}, 1, 3, {}, std::nullopt, ""},
  });
}

// The chain holds each object's stored summary: type, value, size and subtree size as written,
// with value nullopt where the record set none.
TEST(PathSearchTest, PathHoldsTheStoredSummaries) {
  TestStore store;
  // The start's subtree size of 30 is above the end's 7, so the cut still lets the start be
  // expanded.
  RawObjectRecord start = sized(1, {2}, 30);
  start.value = "head";
  RawObjectRecord end = testing::record(2, "u", {}, 7);
  end.subtree_size = 7;
  write_records(store.explorer, {start, end});

  Result<std::optional<std::vector<ObjectSummary>>> found = find_path_between_objects(store.explorer, 1, 2, {});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (std::vector<ObjectSummary>{
                         {.id = 1, .type = "t", .value = "head", .size = 1, .subtree_size = 30},
                         {.id = 2, .type = "u", .value = std::nullopt, .size = 7, .subtree_size = 7},
                     }));
}

}  // namespace
}  // namespace varnox
