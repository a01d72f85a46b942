/*
 * Tests the primary table, which maps an object id key to a JSON record, through its three read
 * views: the full raw record, the record without its value, and the summary. Records are written
 * with put_raw_object_record inside a write transaction and read back within it or, after commit,
 * from a read transaction. The tests fix the exact JSON text stored, that a missing id gives an
 * empty result rather than an error, and that damaged JSON fails only the views whose fields it
 * breaks.
 */
#include "heap_dump_explorer/store/primary.h"

#include <gtest/gtest.h>

#include "heap_dump_explorer/json/record_json.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/tables.h"
#include "support/record_writes.h"
#include "support/test_store.h"

namespace varnox {
namespace {

// The StoreTest base supplies the open explorer and the write() and read() transaction helpers.
class PrimaryTest : public testing::StoreTest {
 protected:
  const DatabaseHandle& primary() const { return explorer().primary; }
};

TEST_F(PrimaryTest, PutThenEveryViewReadsTheRecord) {
  // The id is the largest u64, the references repeat an id, and the value holds a quote, a newline
  // and a two-byte UTF-8 character, so encoding edge cases are covered.
  const RawObjectRecord record{18446744073709551615u, "builtins.dict", {3, 3, 0}, "a \"b\"\n\xC3\xA9", 56, 4096};
  {
    WriteTransaction txn = write();
    ASSERT_TRUE(put_raw_object_record(txn, primary(), record));
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();

  auto raw = get_raw_object_record(txn, primary(), record.id);
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(*raw, record);
  auto no_value = get_object_record_no_value(txn, primary(), record.id);
  ASSERT_TRUE(no_value) << no_value.error().to_string();
  // The no-value view keeps the references but drops the value.
  EXPECT_EQ(*no_value, (ObjectRecordNoValue{record.id, record.type, record.references, 56, 4096}));
  auto summary = get_object_summary(txn, primary(), record.id);
  ASSERT_TRUE(summary) << summary.error().to_string();
  // The summary view keeps the value but drops the references.
  EXPECT_EQ(*summary, (ObjectSummary{record.id, record.type, record.value, 56, 4096}));

  // The stored value is exactly the writer's text.
  const IdCodec::Bytes key = IdCodec::encode(record.id);
  auto stored = get_bytes(txn, primary(), {key.data(), key.size()});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, RecordJsonCodec::encode_raw_object_record(record));
  // Fields appear in a fixed order; the quote and newline are escaped, while the UTF-8 bytes are
  // written unescaped.
  EXPECT_EQ(**stored, R"({"id":18446744073709551615,"type":"builtins.dict","references":[3,3,0],)"
                      "\"value\":\"a \\\"b\\\"\\n\xC3\xA9\",\"size\":56,\"subtree_size\":4096}");
}

TEST_F(PrimaryTest, PutReplacesAndReadsSeeTheWriteTransaction) {
  WriteTransaction txn = write();
  ASSERT_TRUE(put_raw_object_record(txn, primary(), testing::record(5, "old", {1}, 1)));
  RawObjectRecord replacement = testing::record(5, "new", {}, 2);
  // Set explicitly because testing::record leaves subtree_size unset, which encodes as null.
  replacement.subtree_size = 2;
  ASSERT_TRUE(put_raw_object_record(txn, primary(), replacement));
  // The read runs inside the uncommitted write transaction and already sees the replacement, not
  // the first put.
  auto read_back = get_raw_object_record(txn, primary(), 5);
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, replacement);
}

TEST_F(PrimaryTest, AbsentIdGivesNone) {
  {
    WriteTransaction txn = write();
    ASSERT_TRUE(put_raw_object_record(txn, primary(), testing::record(1, "t", {}, 0)));
    ASSERT_TRUE(commit(std::move(txn)));
  }
  ReadTransaction txn = read();
  // Ids below, above and at the top of the range all give a successful Result holding an empty
  // optional, never an error.
  for (ObjectId id : {ObjectId{0}, ObjectId{2}, ObjectId{18446744073709551615u}}) {
    auto raw = get_raw_object_record(txn, primary(), id);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(*raw);
    auto no_value = get_object_record_no_value(txn, primary(), id);
    ASSERT_TRUE(no_value);
    EXPECT_FALSE(*no_value);
    auto summary = get_object_summary(txn, primary(), id);
    ASSERT_TRUE(summary);
    EXPECT_FALSE(*summary);
  }
}

// A damaged value fails as the decoding StoreError with the reader's display
// text, and only for the views whose fields it breaks.
TEST_F(PrimaryTest, DamagedValueIsADecodingError) {
  struct Case {
    std::string stored;
    std::string raw;  // empty: the view reads it
    std::string no_value;
    std::string summary;
  };
  const Case cases[] = {
      {R"({"id":1})", "missing field `type` at line 1 column 8", "missing field `type` at line 1 column 8",
       "missing field `type` at line 1 column 8"},
      {R"({"id":1,"type":"t","references":[],"size":0,"value":5})",
       "invalid type: integer `5`, expected a string at line 1 column 53", "",
       "invalid type: integer `5`, expected a string at line 1 column 53"},
      {R"({"id":1,"type":"t","references":[1,"x"],"size":0})",
       R"(invalid type: string "x", expected u64 at line 1 column 38)",
       R"(invalid type: string "x", expected u64 at line 1 column 38)", ""},
      {"", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
  };
  // Pre-incremented per case, so each damaged value sits under its own fresh id from 101 up.
  ObjectId id = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::put_primary_bytes(explorer(), ++id, c.stored));
    ReadTransaction txn = read();
    // An empty fault string means the view must read the record; otherwise it must fail as a
    // Decoding error with exactly that text.
    auto expect = [&](const auto& result, const std::string& fault) {
      if (fault.empty()) {
        EXPECT_TRUE(result && *result) << c.stored;
        return;
      }
      ASSERT_FALSE(result) << c.stored;
      EXPECT_EQ(result.error().kind(), StoreError::Kind::Decoding);
      EXPECT_EQ(result.error().to_string(), "error while decoding: " + fault);
    };
    expect(get_raw_object_record(txn, primary(), id), c.raw);
    expect(get_object_record_no_value(txn, primary(), id), c.no_value);
    expect(get_object_summary(txn, primary(), id), c.summary);
  }
}

TEST(RecordJsonCodecTest, EncodeStartsWithRoomFor128Bytes) {
  const std::string small = RecordJsonCodec::encode_raw_object_record(testing::record(1, "t", {}, 0));
  EXPECT_GE(small.capacity(), 128u);
  // A record from testing::record encodes its missing value and subtree_size as null.
  EXPECT_EQ(small, R"({"id":1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})");
  // The summary decoder also accepts the fields as a JSON array; this one lacks its closing
  // bracket, so parsing hits EOF after all 15 characters.
  auto decoded = RecordJsonCodec::decode_object_summary("[1,\"t\",null,0,7");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().to_string(), "error while decoding: EOF while parsing a list at line 1 column 15");
}

}  // namespace
}  // namespace varnox
