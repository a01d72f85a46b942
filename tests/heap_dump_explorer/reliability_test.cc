// The store under exhausted reader slots and under queries from several
// threads (without an interpreter lock between them) during imports.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "heap_dump_explorer/import/import.h"
#include "heap_dump_explorer/queries/queries.h"
#include "heap_dump_explorer/search/common_reachable_search.h"
#include "heap_dump_explorer/search/path_search.h"
#include "support/test_store.h"
#include "support/vector_source.h"

namespace varnox {
namespace {

using testing::TestStore;
using testing::VectorSource;

// The test fills the reader table with exactly this many read transactions and expects the next
// one to fail.
constexpr int LMDB_DEFAULT_READERS = 126;
const char* READERS_FULL = "MDB_READERS_FULL: Environment maxreaders limit reached";

// Builds one JSON input line by concatenation, with no escaping of the type; line(1, "a", {2}, 4)
// gives {"id":1,"type":"a","references":[2],"size":4}.
std::string line(ObjectId id, const std::string& type, const std::vector<ObjectId>& references, uint64_t size) {
  std::string refs;
  // Commas go only between ids, so an empty list gives [].
  for (ObjectId r : references) refs += (refs.empty() ? "" : ",") + std::to_string(r);
  return "{\"id\":" + std::to_string(id) + ",\"type\":\"" + type + "\",\"references\":[" + refs +
         "],\"size\":" + std::to_string(size) + "}";
}

// Hands the lines to import_lines, which stores them and then runs the finishing pass at the given
// precision; a failure in either step comes back in the Status.
Status import(const HeapDumpExplorer& explorer, std::vector<std::string> items, EstimatorPrecision precision) {
  VectorSource source(std::move(items));
  return import_lines(explorer, source, precision);
}

// The error text of a failed call, empty on success.
template <typename T, typename E>
std::string failure_text(const std::expected<T, E>& result) {
  return result ? std::string() : result.error().to_string();
}

// One call of every query and search, each reduced to its error text.
std::vector<std::pair<std::string, std::function<std::string()>>> every_query(const HeapDumpExplorer& explorer) {
  // The returned lambdas outlive this call, so a is copied into each one, while explorer is
  // captured by reference and must outlive the returned functions.
  const TypeSelector a = TypeSelector::named("a");
  return {
      {"get_object", [&] { return failure_text(get_object(explorer, 1)); }},
      {"get_type_summaries", [&] { return failure_text(get_type_summaries(explorer)); }},
      {"get_count_for_type", [&, a] { return failure_text(count_for_type(explorer, a)); }},
      {"get_page_count_for_type", [&, a] { return failure_text(get_page_count_for_type(explorer, a)); }},
      {"get_objects_by_type", [&, a] { return failure_text(get_objects_by_type(explorer, a, std::nullopt)); }},
      {"ordered_by_size", [&, a] { return failure_text(get_objects_by_type_ordered_by_size(explorer, a, false, 0)); }},
      {"ordered_by_subtree",
       [&, a] { return failure_text(get_objects_by_type_ordered_by_size(explorer, a, true, 0)); }},
      {"find_path", [&] { return failure_text(find_path_between_objects(explorer, 1, 2, {})); }},
      {"find_common", [&] { return failure_text(find_largest_common_reachable_object(explorer, 1, 2)); }},
  };
}

TEST(ReaderSlotsTest, EveryReadFailsWhileAllSlotsAreTakenAndWorksOnceFreed) {
  TestStore store;
  const HeapDumpExplorer& explorer = store.explorer;
  ASSERT_TRUE(import(explorer, {line(1, "a", {2}, 4), line(2, "a", {1}, 5)}, EstimatorPrecision::Exact));

  // MDB_NOTLS binds a slot to its transaction: one thread can take them all.
  std::vector<ReadTransaction> held;
  // Each transaction stays in held, so its slot stays taken until held is cleared.
  for (int i = 0; i < LMDB_DEFAULT_READERS; ++i) {
    Result<ReadTransaction, StoreError> txn = begin_read(explorer.env);
    ASSERT_TRUE(txn) << i << ": " << txn.error().to_string();
    held.push_back(std::move(*txn));
  }
  EXPECT_EQ(failure_text(begin_read(explorer.env)), READERS_FULL);
  // Every query and search fails with the same text, because each one needs a read transaction
  // before it can start.
  for (auto& [name, query] : every_query(explorer)) EXPECT_EQ(query(), READERS_FULL) << name;

  // The import's own transaction needs no slot; its pass does: the records
  // are committed, the pass (summaries, subtree sizes) is not.
  Status imported = import(explorer, {line(3, "late", {1}, 6)}, EstimatorPrecision::Exact);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().to_string(), READERS_FULL);

  // Destroying the held transactions frees their slots.
  held.clear();
  for (auto& [name, query] : every_query(explorer)) EXPECT_EQ(query(), "") << name;
  Result<std::optional<ObjectRecord>, StoreError> late = get_object(explorer, 3);
  ASSERT_TRUE(late && *late);
  // The records were committed but the pass was not, so 3 has no subtree size yet and its type is
  // not yet counted.
  EXPECT_EQ((*late)->subtree_size, std::nullopt);
  EXPECT_EQ(count_for_type(explorer, TypeSelector::named("late")), 0u);
  // Importing no lines reruns only the pass, which now covers 3: count 1 and subtree size 6 + 4 +
  // 5 = 15, since 3 reaches 1 and 1 reaches 2.
  ASSERT_TRUE(import(explorer, {}, EstimatorPrecision::Exact));
  EXPECT_EQ(count_for_type(explorer, TypeSelector::named("late")), 1u);
  EXPECT_EQ((*get_object(explorer, 3))->subtree_size, 15u);
}

// Batches of a fresh type each, a ring whose members reference each other;
// threads check that each of their snapshots holds whole batches only.
class ConcurrentQueriesTest : public testing::StoreTest {
 protected:
  static constexpr int BATCHES = 12;
  static constexpr uint64_t BATCH_OBJECTS = 1200;
  // Batch ids run from 1,000,000 to 1,014,399, clear of the base objects 0 to 1199.
  static constexpr ObjectId FIRST_ID = 1'000'000;

  static std::string batch_type(int b) { return "batch-" + std::to_string(b); }
  // j is taken modulo BATCH_OBJECTS, so the last member's successor wraps to the first: batch 2
  // with j = 1200 gives 1,002,400.
  static ObjectId batch_id(int b, uint64_t j) { return FIRST_ID + b * BATCH_OBJECTS + j % BATCH_OBJECTS; }

  static std::vector<std::string> batch_lines(int b) {
    std::vector<std::string> items;
    for (uint64_t j = 0; j < BATCH_OBJECTS; ++j) {
      // Each member references its ring successor and the base object with id j, which exists
      // because the base is imported first; sizes cycle through 1 to 13.
      items.push_back(line(batch_id(b, j), batch_type(b), {batch_id(b, j + 1), j}, 1 + j % 13));
    }
    return items;
  }

  // One round of checks on every batch; appends what broke to `faults`.
  void check_all(std::vector<bool>& seen, std::vector<std::string>& faults) {
    const HeapDumpExplorer& explorer = this->explorer();
    for (int b = 0; b < BATCHES; ++b) {
      auto members = get_objects_by_type(explorer, TypeSelector::named(batch_type(b)), std::nullopt);
      if (!members) {
        faults.push_back(members.error().to_string());
        continue;
      }
      // An empty list means the batch is not imported yet; once a batch has been seen it must not
      // vanish.
      if (members->empty()) {
        if (seen[b]) faults.push_back(batch_type(b) + " disappeared");
        continue;
      }
      if (members->size() != BATCH_OBJECTS) faults.push_back(batch_type(b) + " seen in part");
      seen[b] = true;
      // Base objects reference only each other, so the shortest chain from member b to member b +
      // 7 runs along the ring: 7 steps and 8 objects. b + 7 stays below 1200, so the chain does
      // not wrap.
      ObjectId start = batch_id(b, b), end = batch_id(b, b + 7);
      auto path = find_path_between_objects(explorer, start, end, {});
      if (!path || !*path || (*path)->size() != 8) faults.push_back(batch_type(b) + ": no path along the ring");
    }
    auto rows = get_type_summaries(explorer);
    if (!rows) {
      faults.push_back(rows.error().to_string());
      return;
    }
    // Within one snapshot the All Types row must equal the sum of the other rows, and each batch
    // row must count the whole batch.
    TypeSummary all, sum;
    for (const auto& [key, row] : *rows) {
      if (key.is_all_types()) {
        all = row;
        continue;
      }
      sum.count += row.count;
      sum.total_size += row.total_size;
      if (key.name().starts_with("batch-") && row.count != BATCH_OBJECTS) {
        faults.push_back(key.name() + " counted in part");
      }
    }
    if (!(all == sum)) faults.push_back("the All Types row is not the sum of the others");
  }
};

TEST_F(ConcurrentQueriesTest, SnapshotsHoldWholeBatchesWhileImportsRun) {
  std::vector<std::string> base;
  for (ObjectId i = 0; i < BATCH_OBJECTS; ++i) base.push_back(line(i, "base", {(i * 7 + 1) % BATCH_OBJECTS}, 8));
  ASSERT_TRUE(import(explorer(), base, EstimatorPrecision::Exact));

  std::atomic<bool> done{false};
  // Eight reader threads each write only their own fault list and round counter; done is the only
  // value they share with the importing thread.
  std::vector<std::vector<std::string>> faults(8);
  std::vector<int> rounds(faults.size());
  std::vector<std::thread> readers;
  for (size_t t = 0; t < faults.size(); ++t) {
    readers.emplace_back([&, t] {
      std::vector<bool> seen(BATCHES);
      // A thread stops after its first faulty round, so one break is reported once rather than in
      // every later round.
      while (!done.load() && faults[t].empty()) {
        check_all(seen, faults[t]);
        ++rounds[t];
      }
    });
  }
  std::string import_failure;
  // Batches are imported one after another on this thread, stopping at the first failure.
  for (int b = 0; b < BATCHES && import_failure.empty(); ++b) {
    import_failure = failure_text(import(explorer(), batch_lines(b), EstimatorPrecision::Exact));
  }
  // Readers are told to stop only after every import has returned, and they are joined before
  // their results are read.
  done = true;
  for (std::thread& reader : readers) reader.join();
  ASSERT_EQ(import_failure, "");
  for (size_t t = 0; t < faults.size(); ++t) {
    EXPECT_EQ(faults[t], std::vector<std::string>{}) << "thread " << t;
    // Each thread must finish at least one round, or no query ran alongside the imports.
    EXPECT_GT(rounds[t], 0);
  }
  std::vector<bool> seen(BATCHES);
  std::vector<std::string> final_faults;
  // A last round, with a fresh seen list, must find all twelve batches complete.
  check_all(seen, final_faults);
  EXPECT_EQ(final_faults, std::vector<std::string>{});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), BATCHES);
}

}  // namespace
}  // namespace varnox
