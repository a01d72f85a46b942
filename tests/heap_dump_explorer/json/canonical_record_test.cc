/*
 * Checks that read_canonical_record takes exactly the text raw_object_record_to_json writes and
 * refuses all other text. The reader returns a view of the id, the size and the type, which may
 * still be escaped, and it appends references to the caller's vector. append_with_subtree_size
 * splices a new subtree size into that text. The tests cover a round trip with splicing, numbers
 * of every digit length with stray bytes placed in them, and refusal of other texts with the
 * references left as they were.
 */
#include "heap_dump_explorer/json/canonical_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "heap_dump_explorer/json/record_json.h"

namespace varnox {
namespace {

constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();

// The writer's output is taken as it is: its id, type, references and size
// read back, and a new subtree size spliced in gives the writer's output for
// the record with that subtree size.
TEST(CanonicalRecordTest, TakesTheWritersOutput) {
  // The cases are an all-empty, all-zero record, a repeated reference, maximum values with an
  // empty value string, every short JSON escape plus control bytes, and an embedded NUL next to
  // multi-byte UTF-8.
  const RawObjectRecord records[] = {
      {.id = 0, .type = "", .references = {}, .value = std::nullopt, .size = 0, .subtree_size = std::nullopt},
      {.id = 7, .type = "builtins.module", .references = {1, 2, 2}, .value = std::nullopt, .size = 56},
      {.id = MAX_U64, .type = "t", .references = {MAX_U64, 0}, .value = "", .size = MAX_U64, .subtree_size = MAX_U64},
      {.id = 10, .type = "a\"b\\c/d\b\t\n\f\r", .references = {3}, .value = std::string("\x01\x1f\x7f", 3), .size = 1},
      {.id = 11, .type = std::string("nul\0inside", 10), .references = {}, .value = "caf\xc3\xa9 \xf0\x9f\x90\x8d",
       .size = 2, .subtree_size = 0},
      // The longest numbers that cannot overflow, and the shortest that could.
      {.id = 9999999999999999999u, .type = "t", .references = {10000000000000000000u}, .size = 1000000000000000000},
  };
  for (const RawObjectRecord& record : records) {
    std::string text;
    raw_object_record_to_json(record, text);
    SCOPED_TRACE(text);
    // The vector starts as {99}, so the check below proves that the reader appends rather than
    // replaces.
    std::vector<ObjectId> references = {99};
    const std::optional<CanonicalRecordView> view = read_canonical_record(text, references);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->id, record.id);
    EXPECT_EQ(view->size, record.size);
    // When type_escaped is set, view->type is still the escaped text and unescape_canonical_string
    // must give back the original; otherwise it is the type's bytes as they are.
    EXPECT_EQ(view->type_escaped ? unescape_canonical_string(view->type) : std::string(view->type), record.type);
    std::vector<ObjectId> expected_references = {99};
    expected_references.insert(expected_references.end(), record.references.begin(), record.references.end());
    EXPECT_EQ(references, expected_references);

    // Each record's own subtree_size is null, 0 or the maximum, so splicing is tried both over
    // null and over a number, for a small, a middle and the largest value.
    for (uint64_t subtree_size : {uint64_t{0}, uint64_t{12345}, MAX_U64}) {
      RawObjectRecord changed = record;
      changed.subtree_size = subtree_size;
      std::string expected;
      raw_object_record_to_json(changed, expected);
      std::string spliced;
      append_with_subtree_size(text, subtree_size, spliced);
      EXPECT_EQ(spliced, expected);
    }
  }
}

// Numbers of every length, read whole: a digit run is taken eight bytes at
// a time where it can be, and a byte just outside '0'..'9' anywhere in it
// ends the number there, so that the text is refused.
TEST(CanonicalRecordTest, ReadsNumbersOfEveryLengthAndStopsAtTheFirstNonDigit) {
  // For each digit count from 1 to 19 the list gets a power of ten, the all-nines number (power
  // 100 gives 900 + 99 = 999), and a mixed one (power 1000 gives 1000 + 12345678 % 1000 = 1678).
  std::vector<uint64_t> numbers = {0, MAX_U64};
  for (uint64_t power = 1, digits = 1; digits <= 19; power *= 10, ++digits) {
    numbers.push_back(power);                    // 1, 10, 100, ...
    numbers.push_back(power * 9 + (power - 1));  // 9, 99, 999, ...
    numbers.push_back(power + 12345678 % power);
  }
  for (uint64_t number : numbers) {
    // The same number is used as id, as size and as first reference, so each of the three number
    // readers is checked.
    const RawObjectRecord record{.id = number, .type = "t", .references = {number, 1}, .size = number};
    std::string text;
    raw_object_record_to_json(record, text);
    SCOPED_TRACE(text);
    std::vector<ObjectId> references;
    const std::optional<CanonicalRecordView> view = read_canonical_record(text, references);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->id, number);
    EXPECT_EQ(view->size, number);
    EXPECT_EQ(references, (std::vector<ObjectId>{number, 1}));

    const std::string digits = std::to_string(number);
    // Each digit in turn becomes '/' or ':', the bytes just below '0' and just above '9', or 0xb0,
    // whose low seven bits match '0', so a test that drops the top bit would wrongly take it.
    for (size_t at = 0; at < digits.size(); ++at) {
      for (char stray : {'/', ':', '\xb0'}) {
        std::string broken = digits;
        broken[at] = stray;
        const std::string broken_text = R"({"id":1,"type":"t","references":[)" + broken +
                                        R"(],"value":null,"size":0,"subtree_size":null})";
        EXPECT_FALSE(read_canonical_record(broken_text, references).has_value()) << broken_text;
      }
    }
  }
}

// Texts that any reader may accept but the writer never writes, and texts
// no reader accepts: refused, with the references as they were.
TEST(CanonicalRecordTest, RefusesEveryOtherText) {
  const char* texts[] = {
      "",
      "garbage",
      R"({"id":1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null} )",
      R"({"id":1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null}x)",
      R"({"id":1,"type":"t","references":[],"value":null,"size":0})",
      R"({"id":1,"type":"t","references":[2,],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"t","references":[2 ],"value":null,"size":0,"subtree_size":null})",
      R"({"id":01,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":-1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1.0,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":18446744073709551616,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":99999999999999999999,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":100000000000000000000,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"t","references":[01844674407370955161],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"\/","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"\u0009","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"\u001F","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"\u0020","references":[],"value":null,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"\x","references":[],"value":null,"size":0,"subtree_size":null})",
      "{\"id\":1,\"type\":\"\t\",\"references\":[],\"value\":null,\"size\":0,\"subtree_size\":null}",
      "{\"id\":1,\"type\":\"\xc3\",\"references\":[],\"value\":null,\"size\":0,\"subtree_size\":null}",
      "{\"id\":1,\"type\":\"t\",\"references\":[],\"value\":\"\xed\xa0\x80\",\"size\":0,\"subtree_size\":null}",
      R"({"id":1,"type":"t","references":[],"value":5,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"t","references":[],"value":nul,"size":0,"subtree_size":null})",
      R"({"id":1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null,"x":1})",
      R"([1,"t",[],null,0,null])",
  };
  // Some texts, such as "[2,]", are refused only after a reference was read, yet the vector must
  // still be exactly {4}.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<ObjectId> references = {4};
    EXPECT_FALSE(read_canonical_record(text, references).has_value());
    EXPECT_EQ(references, std::vector<ObjectId>{4});
  }
}

}  // namespace
}  // namespace varnox
