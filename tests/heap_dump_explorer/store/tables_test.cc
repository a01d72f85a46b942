/*
 * Tests the secondary tables the store keeps beside the primary table: referrers and type members
 * as sorted duplicate lists under one key, a size index ordered by size, and type summaries keyed
 * by selector text. Rows are written with the put_* helpers and read back through cursors, whose
 * next_* functions return a Result holding an optional pair and an empty optional at the end. The
 * tests fix the sort orders these byte encodings produce, the key length limits, and which part of
 * a damaged row is reported.
 */
#include "heap_dump_explorer/store/tables.h"

#include <gtest/gtest.h>

#include "heap_dump_explorer/store/codecs.h"
#include "support/test_store.h"

namespace varnox {
namespace {


// LMDB's display text for an unsupported key or value size, which these tables give for both
// too-long and empty keys.
const char* BAD_VALSIZE = "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size";

using TablesTest = testing::StoreTest;

TEST_F(TablesTest, ReferrerDuplicatesComeInLittleEndianByteOrder) {
  {
    WriteTransaction txn = write();
    // Referrer 2 is written twice to show that a duplicate value is stored once.
    for (ObjectId referrer : {1u, 2u, 256u, 255u, 2u}) ASSERT_TRUE(put_referrer(txn, explorer().referrers, 7, referrer));
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  auto cursor = get_referrer_ids(txn, explorer().referrers, 7);
  ASSERT_TRUE(cursor && *cursor);
  std::vector<ObjectId> order;
  while (true) {
    auto entry = next_referrer_id(**cursor);
    ASSERT_TRUE(entry);
    if (!*entry) break;
    EXPECT_EQ((*entry)->first, 7u);
    order.push_back((*entry)->second);
  }
  // Duplicates sort by their little-endian bytes, not numerically: 256 (00 01 ...) comes before 1
  // (01 00 ...), which comes before 2 and then 255 (FF ...).
  EXPECT_EQ(order, (std::vector<ObjectId>{256, 1, 2, 255}));  // 2 stored once
  auto absent = get_referrer_ids(txn, explorer().referrers, 8);
  ASSERT_TRUE(absent);
  // A key with no referrers gives an empty optional rather than a cursor or an error.
  EXPECT_FALSE(*absent);
}

TEST_F(TablesTest, SizeIndexListsLargerSizesFirstThenSmallerIds) {
  const TypeSelector type = TypeSelector::named("t");
  {
    WriteTransaction txn = write();
    // The repeated {7, 2} is stored once.
    for (SizeIndexEntry e : {SizeIndexEntry{5, 9}, {7, 2}, {5, 1}, {0, 4}, {7, 2}}) {
      ASSERT_TRUE(put_size_index_entry(txn, explorer().types_size_index, type, e));
    }
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  auto cursor = get_type_members(txn, explorer().types_size_index, type);
  ASSERT_TRUE(cursor && *cursor);
  std::vector<SizeIndexEntry> order;
  while (true) {
    auto entry = next_size_index_dup(**cursor);
    ASSERT_TRUE(entry);
    if (!*entry) break;
    EXPECT_EQ((*entry)->first, type);
    order.push_back((*entry)->second);
  }
  // The complemented size puts 7 before 5 before 0, and equal sizes fall back to ascending id: {5,
  // 1} before {5, 9}.
  EXPECT_EQ(order, (std::vector<SizeIndexEntry>{{7, 2}, {5, 1}, {5, 9}, {0, 4}}));
}

TEST_F(TablesTest, TypeKeysSortBytewise) {
  {
    WriteTransaction txn = write();
    for (const char* name : {"B", "All Types", "AB", "a", "builtins.module"}) {
      ASSERT_TRUE(put_type_summary(txn, explorer().type_summaries, TypeSelector::named(name), {1, 1}));
    }
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  Result<Cursor, StoreError> cursor = open_cursor(txn, explorer().type_summaries);
  ASSERT_TRUE(cursor);
  std::vector<TypeSelector> keys;
  while (true) {
    auto row = next_type_summary_row(*cursor);
    ASSERT_TRUE(row);
    if (!*row) break;
    keys.push_back((*row)->first);
  }
  // Byte order puts uppercase before lowercase, and "AB" precedes "All Types" because 'B' (0x42)
  // is below 'l' (0x6C). The all-types row decodes back as all_types() because of its shared key.
  EXPECT_EQ(keys, (std::vector<TypeSelector>{TypeSelector::named("AB"), TypeSelector::all_types(),
                                             TypeSelector::named("B"), TypeSelector::named("a"),
                                             TypeSelector::named("builtins.module")}));
}

TEST_F(TablesTest, KeyLengthLimits) {
  // 511 bytes is the longest key accepted; one more byte is refused.
  const TypeSelector longest = TypeSelector::named(std::string(511, 'x'));
  const TypeSelector too_long = TypeSelector::named(std::string(512, 'x'));
  const TypeSelector empty = TypeSelector::named("");
  {
    WriteTransaction txn = write();
    ASSERT_TRUE(put_type_member(txn, explorer().types, longest, 1));
    ASSERT_TRUE(put_type_summary(txn, explorer().type_summaries, longest, {1, 2}));
    auto refused = put_type_member(txn, explorer().types, too_long, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), BAD_VALSIZE);
    ASSERT_TRUE(commit(std::move(txn)));
  }
  struct EmptyPut {
    const char* what;
    std::function<Result<void, StoreError>(WriteTransaction&)> put;
  } empty_puts[] = {
      {"types", [&](WriteTransaction& t) { return put_type_member(t, explorer().types, empty, 1); }},
      {"size index", [&](WriteTransaction& t) { return put_size_index_entry(t, explorer().types_size_index, empty, {1, 1}); }},
      {"summaries", [&](WriteTransaction& t) { return put_type_summary(t, explorer().type_summaries, empty, {1, 1}); }},
  };
  // Each put runs in its own write transaction, which is dropped uncommitted at the end of the
  // iteration.
  for (const EmptyPut& p : empty_puts) {
    WriteTransaction txn = write();
    auto refused = p.put(txn);
    ASSERT_FALSE(refused) << p.what;
    EXPECT_EQ(refused.error().to_string(), BAD_VALSIZE) << p.what;
  }

  ReadTransaction txn = read();
  auto found = get_type_summary(txn, explorer().type_summaries, longest);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (TypeSummary{1, 2}));
  auto members = get_type_members(txn, explorer().types, longest);
  ASSERT_TRUE(members);
  EXPECT_TRUE(*members);

  // Looking up a key that is too long to store is not an error, just absent.
  auto absent = get_type_summary(txn, explorer().type_summaries, too_long);
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(*absent);
  auto absent_members = get_type_members(txn, explorer().types, too_long);
  ASSERT_TRUE(absent_members);
  EXPECT_FALSE(*absent_members);

  // An empty key is refused on reads too, with the same error as the puts.
  auto empty_read = get_type_summary(txn, explorer().type_summaries, empty);
  ASSERT_FALSE(empty_read);
  EXPECT_EQ(empty_read.error().to_string(), BAD_VALSIZE);
  auto empty_cursor = get_type_members(txn, explorer().types, empty);
  ASSERT_FALSE(empty_cursor);
  EXPECT_EQ(empty_cursor.error().to_string(), BAD_VALSIZE);
}

TEST_F(TablesTest, TypeMembersAndPrimaryScanOrders) {
  const TypeSelector type = TypeSelector::named("t");
  {
    WriteTransaction txn = write();
    for (ObjectId id : {2u, 256u, 1u, 1u}) ASSERT_TRUE(put_type_member(txn, explorer().types, type, id));
    // 2^40 is included because its little-endian bytes begin with zeros, unlike those of 2 and
    // 300.
    for (ObjectId id : {ObjectId{300}, ObjectId{2}, ObjectId{1} << 40}) {
      IdCodec::Bytes key = IdCodec::encode(id);
      ASSERT_TRUE(put_bytes(txn, explorer().primary, {key.data(), 8}, "v" + std::to_string(id)));
    }
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  auto members = get_type_members(txn, explorer().types, type);
  ASSERT_TRUE(members && *members);
  std::vector<ObjectId> ids;
  while (true) {
    auto entry = next_type_member(**members);
    ASSERT_TRUE(entry);
    if (!*entry) break;
    ids.push_back((*entry)->second);
  }
  // Type members are duplicates sorted by little-endian bytes, like referrers: 256, then 1 (stored
  // once), then 2.
  EXPECT_EQ(ids, (std::vector<ObjectId>{256, 1, 2}));

  Result<Cursor, StoreError> scan = open_cursor(txn, explorer().primary);
  ASSERT_TRUE(scan);
  std::vector<std::pair<ObjectId, std::string>> entries;
  while (true) {
    auto entry = next_primary_entry(*scan);
    ASSERT_TRUE(entry);
    if (!*entry) break;
    entries.emplace_back((*entry)->first, std::string((*entry)->second));
  }
  // The primary scan comes back in numeric id order, so 2^40 comes last even though its key bytes
  // begin with 00.
  EXPECT_EQ(entries, (std::vector<std::pair<ObjectId, std::string>>{
                         {2, "v2"}, {300, "v300"}, {1ULL << 40, "v1099511627776"}}));
}

TEST_F(TablesTest, DamagedValuesFailToDecodeAndKeyFailsFirst) {
  const std::string bad_utf8_key = "\xFF";
  {
    WriteTransaction txn = write();
    // Fifteen bytes is one short of the 16 that both the summary and the size-index codecs
    // require.
    ASSERT_TRUE(put_bytes(txn, explorer().type_summaries, "short", std::string(15, '\0')));
    ASSERT_TRUE(put_bytes(txn, explorer().types_size_index, "short", std::string(15, '\0')));
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  auto summary = get_type_summary(txn, explorer().type_summaries, TypeSelector::named("short"));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().to_string(),
            "error while decoding: Invalid byte length for TypeSummary: expected 16, got 15");
  EXPECT_EQ(summary.error().kind(), StoreError::Kind::Decoding);

  Result<Cursor, StoreError> rows = open_cursor(txn, explorer().types_size_index);
  ASSERT_TRUE(rows);
  // The 15-byte size-index value makes its row fail on a plain scan, with the SizeIndexEntry
  // length message.
  auto row = next_size_index_row(*rows);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(),
            "error while decoding: Invalid byte length for SizeIndexEntry: expected 16, got 15");

  txn.abort();
  {
    WriteTransaction w = write();
    // Both the key (a lone 0xFF is invalid UTF-8) and the 3-byte value are damaged in this row.
    ASSERT_TRUE(put_bytes(w, explorer().type_summaries, bad_utf8_key, std::string(3, '\0')));
    ASSERT_TRUE(commit(std::move(w)));
  }
  ReadTransaction again = read();
  Result<Cursor, StoreError> scan = open_cursor(again, explorer().type_summaries);
  ASSERT_TRUE(scan);
  auto first = next_type_summary_row(*scan);  // "short" sorts before 0xFF
  ASSERT_FALSE(first);
  // The scan moves past the failed "short" row, and the next row reports its key's UTF-8 error,
  // not the bad value length, so the key is decoded first.
  auto bad = next_type_summary_row(*scan);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "error while decoding: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace varnox
