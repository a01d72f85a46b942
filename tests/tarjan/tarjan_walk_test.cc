#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/primary.h"
#include "summed_radix_tree/reach_node.h"
#include "support/test_store.h"
#include "tarjan/estimators.h"
#include "tarjan/walk_instances.h"
#include "tarjan/walk_support.h"

namespace varnox {
namespace {

using testing::record;
using testing::run_walk;
using testing::run_walk_from;
using testing::WALK_SOURCES;
using testing::walk_source_name;
using testing::WalkSource;
using testing::stored_records;
using testing::stored_subtree_sizes;
using testing::TestStore;
using testing::write_records;

constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();

// The SCCs a sketch holds: number -> weight.
using SccSet = std::map<uint64_t, uint64_t>;

// An estimator that keeps the SCCs themselves, so that the walk's numbering,
// weights and merges can be read back. Its estimate is the position of the
// sketch in `estimated`, so each record's stored subtree size names the
// sketch it was given.
struct RecordingEstimator {
  using SizeSketch = SccSet;

  static inline std::vector<SccSet> estimated;

  static void merge(std::optional<SccSet>& accumulator, const std::optional<SccSet>& other) {
    if (!other) return;
    if (!accumulator) {
      accumulator = other;
      return;
    }
    for (const auto& [key, weight] : *other) {
      auto [it, inserted] = accumulator->emplace(key, weight);
      EXPECT_EQ(it->second, weight) << "SCC " << key << " seen with two weights";
    }
  }
  static SccSet add_scc(const std::optional<SccSet>& accumulator, uint64_t key, uint64_t weight) {
    SccSet sketch = accumulator.value_or(SccSet{});
    EXPECT_TRUE(sketch.emplace(key, weight).second) << "SCC " << key << " added to a sketch that holds it";
    return sketch;
  }
  static uint64_t estimate(const SccSet& sketch) {
    estimated.push_back(sketch);
    return estimated.size() - 1;
  }
};

RawObjectRecord module_record(ObjectId id, std::vector<ObjectId> references, uint64_t size) {
  return record(id, std::string(MODULE_TYPE_NAME), std::move(references), size);
}

// Objects 1 -> 2 -> 3 -> {2, 2, 4}: SCCs {4}, {2, 3}, {1}.
std::vector<RawObjectRecord> example_records() {
  return {record(1, "A", {2}, 10), record(2, "A", {3}, 20), record(3, "A", {2, 2, 4}, 30), record(4, "A", {}, 5)};
}

class TarjanWalkTest : public testing::StoreTest {
 protected:
  void SetUp() override { RecordingEstimator::estimated.clear(); }
};

// Each stage adds records to the store of the stages before it and walks the
// whole store again; `sketches` gives each object the SCCs of the sketch it
// was written with, under the walk's numbers and weights.
TEST_F(TarjanWalkTest, NumbersSccsInClosingOrderAndGivesEveryMemberItsSccsSketch) {
  struct Stage {
    const char* name;
    std::vector<RawObjectRecord> added;
    std::map<ObjectId, SccSet> sketches;
  };
  const SccSet scc_4 = {{0, 5}};
  const SccSet scc_23 = {{0, 5}, {1, 50}};
  const SccSet scc_1 = {{0, 5}, {1, 50}, {2, 10}};
  const Stage stages[] = {
      {"objects 1 to 4", example_records(), {{1, scc_1}, {2, scc_23}, {3, scc_23}, {4, scc_4}}},
      // 5 is a root of its own after 1 to 4 have closed; its reference to 3
      // brings in the stored sketch of SCC 1.
      {"object 5 reaching the closed SCC {2, 3}",
       {record(5, "A", {3}, 1)},
       {{1, scc_1}, {2, scc_23}, {3, scc_23}, {4, scc_4}, {5, {{0, 5}, {1, 50}, {3, 1}}}}},
      // The module's size does not count for 5; the module is a root later
      // on, and its own references are edges.
      {"object 5 referring to a module",
       {record(5, "A", {3, 6}, 1), module_record(6, {4}, 100)},
       {{1, scc_1},
        {2, scc_23},
        {3, scc_23},
        {4, scc_4},
        {5, {{0, 5}, {1, 50}, {3, 1}}},
        {6, {{0, 5}, {4, 100}}}}},
  };
  for (WalkSource source : WALK_SOURCES) {
    TestStore store;
    for (const Stage& stage : stages) {
      SCOPED_TRACE(std::string(stage.name) + ", " + walk_source_name(source));
      RecordingEstimator::estimated.clear();
      write_records(store.explorer, stage.added);
      Status walked = run_walk_from<RecordingEstimator>(source, store.explorer);
      ASSERT_TRUE(walked) << walked.error().to_string();

      std::map<ObjectId, SccSet> sketches;
      for (const auto& [id, position] : stored_subtree_sizes(store.explorer)) {
        ASSERT_TRUE(position.has_value() && *position < RecordingEstimator::estimated.size()) << "object " << id;
        sketches.emplace(id, RecordingEstimator::estimated[*position]);
      }
      EXPECT_EQ(sketches, stage.sketches);
    }
  }
}

TEST_F(TarjanWalkTest, ExactValuesOfSmallGraphs) {
  struct Case {
    const char* name;
    std::vector<RawObjectRecord> records;
    std::map<ObjectId, std::optional<uint64_t>> expected;
  };
  const Case cases[] = {
      {"empty store", {}, {}},
      {"one object", {record(7, "A", {}, 42)}, {{7, 42}}},
      {"a zero-size leaf", {record(7, "A", {}, 0)}, {{7, 0}}},
      {"the example", example_records(), {{1, 65}, {2, 55}, {3, 55}, {4, 5}}},
      {"the example with 5", [] { auto r = example_records(); r.push_back(record(5, "A", {3}, 1)); return r; }(),
       {{1, 65}, {2, 55}, {3, 55}, {4, 5}, {5, 56}}},
      {"a 2-cycle whose weight wraps", {record(1, "A", {2}, MAX_U64), record(2, "A", {1}, 2)}, {{1, 1}, {2, 1}}},
      {"plain edges", {record(1, "A", {2}, 3), record(2, "A", {}, 4)}, {{1, 7}, {2, 4}}},
      {"self references and repeats change nothing",
       {record(1, "A", {1, 2, 2, 1}, 3), record(2, "A", {2, 2}, 4)},
       {{1, 7}, {2, 4}}},
      {"a reference to an id without record is skipped",
       {record(1, "A", {99, 2, 99}, 3), record(2, "A", {99}, 4)},
       {{1, 7}, {2, 4}}},
      {"a diamond counts its bottom once",
       {record(1, "A", {2, 3}, 1), record(2, "A", {4}, 10), record(3, "A", {4}, 100), record(4, "A", {}, 1000)},
       {{1, 1111}, {2, 1010}, {3, 1100}, {4, 1000}}},
      // Edges into a module are cut wherever they come from, its own edges
      // out of it are kept.
      {"modules are roots but never children",
       {record(1, "A", {2, 3}, 1), module_record(2, {3, 4, 5}, 100), record(3, "A", {}, 10), record(4, "A", {}, 1000),
        module_record(5, {}, 7)},
       {{1, 11}, {2, 1110}, {3, 10}, {4, 1000}, {5, 7}}},
      {"a module walked as a root before a reference to it",
       {module_record(1, {}, 100), record(2, "A", {1, 1}, 1)},
       {{1, 100}, {2, 1}}},
      {"a module reached before it is a root",
       {record(1, "A", {9}, 1), record(2, "A", {9}, 2), module_record(9, {1}, 100)},
       {{1, 1}, {2, 2}, {9, 101}}},
      // 1 -> 2 -> 3 -> 1 with 3 -> 4 -> 5 -> 4: two SCCs, one reaching the other.
      {"nested cycles",
       {record(1, "A", {2}, 1), record(2, "A", {3}, 2), record(3, "A", {1, 4}, 4), record(4, "A", {5}, 8),
        record(5, "A", {4}, 16)},
       {{1, 31}, {2, 31}, {3, 31}, {4, 24}, {5, 24}}},
      // The child with the lower index sits deeper on the stack: the lowlink
      // must come from the index, not from the child's lowlink.
      {"a back edge to an ancestor's ancestor",
       {record(1, "A", {2, 4}, 1), record(2, "A", {3}, 2), record(3, "A", {1}, 4), record(4, "A", {2}, 8)},
       {{1, 15}, {2, 15}, {3, 15}, {4, 15}}},
  };
  for (WalkSource source : WALK_SOURCES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + walk_source_name(source));
      TestStore store;
      write_records(store.explorer, c.records);
      Status walked = run_walk_from<ExactEstimator>(source, store.explorer);
      ASSERT_TRUE(walked) << walked.error().to_string();
      EXPECT_EQ(stored_subtree_sizes(store.explorer), c.expected);
    }
  }
}

// What a plain search gives: for each object, a breadth-first search along
// the walk's edges (references to records that are not modules), adding
// every reached object's size once, wrapping.
std::map<ObjectId, std::optional<uint64_t>> searched_subtree_sizes(const std::vector<RawObjectRecord>& records) {
  std::map<ObjectId, const RawObjectRecord*> by_id;
  for (const RawObjectRecord& r : records) by_id[r.id] = &r;
  std::map<ObjectId, std::optional<uint64_t>> sizes;
  for (const auto& [id, start] : by_id) {
    std::set<ObjectId> seen = {id};
    std::vector<const RawObjectRecord*> queue = {start};
    uint64_t sum = 0;
    for (size_t head = 0; head < queue.size(); ++head) {
      sum += queue[head]->size;
      for (ObjectId reference : queue[head]->references) {
        auto it = by_id.find(reference);
        if (it == by_id.end() || it->second->type == MODULE_TYPE_NAME || !seen.insert(reference).second) continue;
        queue.push_back(it->second);
      }
    }
    sizes[id] = sum;
  }
  return sizes;
}

// Random heaps with the shapes that exact sizes must get right: long chains
// whose links have one owner each (so their weights travel far before they
// are counted), targets shared by many, cycles large and small, repeated and
// self references, references to modules and to ids without records, and
// sizes near 2^64 whose sums wrap. Ids are shuffled against the structure,
// so that roots in id order enter chains in the middle and objects with one
// owner are often walked as roots before that owner is.
std::vector<RawObjectRecord> random_heap(uint64_t seed, size_t objects) {
  std::mt19937_64 random(seed);
  auto below = [&](uint64_t n) { return random() % n; };
  std::vector<ObjectId> ids(objects);
  for (size_t i = 0; i < objects; ++i) ids[i] = 16 * (i + 1);
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<std::vector<size_t>> references(objects);
  std::vector<bool> module(objects, false);
  // Chains of 1 to 60 objects, each link owned by the one before it.
  for (size_t i = 0; i + 1 < objects;) {
    const size_t length = 1 + below(60);
    for (size_t k = i; k + 1 < std::min(objects, i + length); ++k) references[k].push_back(k + 1);
    i += length;
  }
  const size_t shared = 1 + objects / 50;
  for (size_t i = 0; i < objects; ++i) {
    const uint64_t kind = below(100);
    if (kind < 15) references[i].push_back(below(shared));              // a shared target
    if (kind >= 15 && kind < 25) references[i].push_back(below(objects));  // anywhere, cycles too
    if (kind >= 25 && kind < 28) references[i].push_back(i);             // itself
    if (kind >= 28 && kind < 31 && !references[i].empty()) references[i].push_back(references[i][0]);
    if (kind == 31) module[i] = true;
  }
  // One large cycle over a stretch of chains.
  if (objects >= 400) references[objects / 2 + 150].push_back(objects / 2);
  std::vector<RawObjectRecord> records;
  for (size_t i = 0; i < objects; ++i) {
    std::vector<ObjectId> refs;
    for (size_t target : references[i]) refs.push_back(ids[target]);
    if (below(40) == 0) refs.push_back(ids[i] + 8);  // no record has this id
    const uint64_t size = below(10) == 0 ? MAX_U64 - below(1000) : below(500);
    records.push_back(module[i] ? module_record(ids[i], std::move(refs), size)
                                : record(ids[i], "A", std::move(refs), size));
  }
  return records;
}

TEST(TarjanWalkExactTest, MatchesAPlainSearchOnRandomHeaps) {
  constexpr size_t SIZES[] = {1, 2, 40, 300, 1500};
  for (size_t objects : SIZES) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      const std::vector<RawObjectRecord> records = random_heap(seed, objects);
      const std::map<ObjectId, std::optional<uint64_t>> expected = searched_subtree_sizes(records);
      for (WalkSource source : WALK_SOURCES) {
        SCOPED_TRACE(std::to_string(objects) + " objects, seed " + std::to_string(seed) + ", " +
                     walk_source_name(source));
        TestStore store;
        write_records(store.explorer, records);
        Status walked = run_walk_from<ExactEstimator>(source, store.explorer);
        ASSERT_TRUE(walked) << walked.error().to_string();
        EXPECT_EQ(stored_subtree_sizes(store.explorer), expected);
      }
    }
  }
}

// The approximate estimators get, per object, the estimate of a sketch that
// holds exactly the SCCs it reaches, under the walk's numbers and weights.
template <typename Estimator>
class MaxSketchWalkTest : public ::testing::Test {};
using MaxSketchEstimators = ::testing::Types<LowEstimator, MediumEstimator, HighEstimator>;
TYPED_TEST_SUITE(MaxSketchWalkTest, MaxSketchEstimators);

TYPED_TEST(MaxSketchWalkTest, EstimatesTheSketchOfTheReachableSccs) {
  auto estimate_of = [](const SccSet& sccs) {
    std::optional<typename TypeParam::SizeSketch> sketch;
    for (const auto& [key, weight] : sccs) sketch = TypeParam::add_scc(sketch, key, weight);
    return TypeParam::estimate(*sketch);
  };
  const uint64_t scc_23 = estimate_of({{0, 5}, {1, 50}});
  const std::map<ObjectId, std::optional<uint64_t>> expected = {
      {1, estimate_of({{0, 5}, {1, 50}, {2, 10}})}, {2, scc_23}, {3, scc_23}, {4, estimate_of({{0, 5}})}};
  for (WalkSource source : WALK_SOURCES) {
    SCOPED_TRACE(walk_source_name(source));
    TestStore store;
    write_records(store.explorer, example_records());
    Status walked = run_walk_from<TypeParam>(source, store.explorer);
    ASSERT_TRUE(walked) << walked.error().to_string();
    EXPECT_EQ(stored_subtree_sizes(store.explorer), expected);
  }
}

TEST(TarjanWalkRewriteTest, RewritesOnlyTheSubtreeSize) {
  RawObjectRecord first = record(1, "pkg.Thing", {3, 3, 1, 2}, 8);
  first.value = "a \"quoted\"\nvalue";
  first.subtree_size = 999;
  RawObjectRecord second = record(3, "A", {}, 5);
  for (WalkSource source : WALK_SOURCES) {
    SCOPED_TRACE(walk_source_name(source));
    TestStore store;
    write_records(store.explorer, {first, second});
    Status walked = run_walk_from<ExactEstimator>(source, store.explorer);
    ASSERT_TRUE(walked) << walked.error().to_string();

    std::map<ObjectId, RawObjectRecord> records = stored_records(store.explorer);
    RawObjectRecord first_after = first;
    RawObjectRecord second_after = second;
    first_after.subtree_size = 13;
    second_after.subtree_size = 5;
    EXPECT_EQ(records[1], first_after);
    EXPECT_EQ(records[3], second_after);
  }
}

// The read snapshot still holds object 2 while the write transaction has
// lost it: the writer of the walk over the store meets no record when 2's
// SCC closes, after 4 and 3 are written. (The post-import pass writes nothing
// to `primary` before its walk, so this store can only be made by hand.)
TEST_F(TarjanWalkTest, WriterReportsAMissingRecord) {
  write_records(explorer(), example_records());
  Status walked = run_walk<RecordingEstimator>(explorer(), [&](WriteTransaction& txn) {
    const IdCodec::Bytes key_bytes = IdCodec::encode(2);
    MDB_val key{key_bytes.size(), const_cast<char*>(key_bytes.data())};
    ASSERT_EQ(mdb_del(txn.raw(), explorer().primary.dbi, &key, nullptr), 0);
  });
  ASSERT_FALSE(walked);
  ASSERT_TRUE(walked.error().is_store_error());
  EXPECT_EQ(walked.error().store_error().kind(), StoreError::Kind::Decoding);
  EXPECT_EQ(walked.error().to_string(), "error while decoding: Missing record for node ID 2");
  // The estimate follows the read, so only 4 and 3 got one; 1 is never reached.
  EXPECT_EQ(RecordingEstimator::estimated.size(), 2u);
}

// The write transaction holds under key 2 the record of another id. The
// writer keys what it writes by the record's own id, so it refuses the record
// rather than write it over another object's or under a key of its own.
TEST_F(TarjanWalkTest, WriterRefusesARecordUnderAnotherId) {
  struct Case {
    const char* name;
    RawObjectRecord under_key_2;
    std::string error;
  };
  const Case cases[] = {
      {"an id with a record of its own", record(4, "A", {}, 5),
       "error while decoding: the record under key 2 has ID 4, which is stored under its own key too"},
      {"an id without a record", record(77, "A", {}, 20), "error while decoding: Missing record for node ID 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store;
    write_records(store.explorer, example_records());
    const std::map<ObjectId, RawObjectRecord> before = stored_records(store.explorer);
    Status walked = run_walk<ExactEstimator>(store.explorer, [&](WriteTransaction& txn) {
      const IdCodec::Bytes key_bytes = IdCodec::encode(2);
      const std::string json = RecordJsonCodec::encode_raw_object_record(c.under_key_2);
      MDB_val key{key_bytes.size(), const_cast<char*>(key_bytes.data())};
      MDB_val value{json.size(), const_cast<char*>(json.data())};
      ASSERT_EQ(mdb_put(txn.raw(), store.explorer.primary.dbi, &key, &value, 0), 0);
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().to_string(), c.error);
    EXPECT_EQ(stored_records(store.explorer), before);
  }
}

// A million-object chain 1 -> 2 -> ... is a million frames deep; only the
// explicit frame stack can hold that. Written to `primary` alone, which is
// all the walk reads.
TEST(TarjanWalkChainTest, WalksAMillionDeepChain) {
  constexpr ObjectId COUNT = 1'000'000;
  TestStore store;
  {
    Result<WriteTransaction, StoreError> txn = begin_write(store.explorer.env);
    ASSERT_TRUE(txn);
    for (ObjectId id = 1; id <= COUNT; ++id) {
      std::vector<ObjectId> next;
      if (id < COUNT) next.push_back(id + 1);
      ASSERT_TRUE(put_raw_object_record(*txn, store.explorer.primary, record(id, "A", std::move(next), 1)));
    }
    ASSERT_TRUE(commit(std::move(*txn)));
  }
  for (WalkSource source : WALK_SOURCES) {
    SCOPED_TRACE(walk_source_name(source));
    Status walked = run_walk_from<ExactEstimator>(source, store.explorer);
    ASSERT_TRUE(walked) << walked.error().to_string();

    std::map<ObjectId, std::optional<uint64_t>> sizes = stored_subtree_sizes(store.explorer);
    ASSERT_EQ(sizes.size(), COUNT);
    for (const auto& [id, size] : sizes) {
      ASSERT_EQ(size, COUNT - id + 1) << "object " << id;
    }
  }
}

// Object i refers to objects i - 1 and i - 2, so each is a root of its own
// whose references merge the sketches of the two SCCs closed just before it;
// after the second of those merges nothing reads a sketch again. Each
// sketch holds every key below its own, and differs from the others at its
// end: kept to the end, the sketches would hold a few nodes of their own for
// every object; released, only those of the last few are alive at once.
TEST(TarjanWalkMemoryTest, TheInMemoryWalkReleasesSketchesNobodyReadsAgain) {
  constexpr ObjectId COUNT = 4096;
  TestStore store;
  std::vector<RawObjectRecord> records;
  for (ObjectId id = 1; id <= COUNT; ++id) {
    std::vector<ObjectId> references;
    for (ObjectId back = 1; back <= 2 && back < id; ++back) references.push_back(id - back);
    records.push_back(record(id, "A", std::move(references), 1));
  }
  write_records(store.explorer, records);
  reset_reach_node_peak();
  const uint64_t live_before = reach_node_counters().live;
  Status walked = testing::run_in_memory_walk<ExactEstimator>(store.explorer);
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_LT(reach_node_counters().peak_live - live_before, COUNT / 16);
  EXPECT_EQ(reach_node_counters().live, live_before) << "the walk's sets outlive it";
  EXPECT_EQ(stored_subtree_sizes(store.explorer).at(COUNT), COUNT);
}

}  // namespace
}  // namespace varnox
