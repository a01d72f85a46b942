/*
 * Checks three JSON readers, one for each of the record views RawObjectRecord, ObjectRecordNoValue
 * and ObjectSummary, together with the writer raw_object_record_to_json. read_as turns every
 * outcome into a single string: either the fault's display text, which ends in "at line L column
 * C", or "ok " followed by what the writer makes of the fields that were read. Cases can therefore
 * be written as plain text pairs. The tests cover the object and array forms, every fault text at
 * its reported position, integer and double handling, members skipped at any depth, the writer's
 * escaping, and random records sent through the writer and then each reader.
 */
#include "heap_dump_explorer/json/record_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace varnox {
namespace {

// Picks which of the three readers read_as calls.
enum class View { Raw, NoValue, Summary };

// What a reader makes of `text`: "ok " and the writer's form of the fields it
// read (fields outside the view stay empty), or the fault's display text.
std::string read_as(View view, std::string_view text) {
  // Each branch below either returns the fault text at once or fills this record. The writer
  // therefore runs only after a successful read.
  RawObjectRecord record;
  if (view == View::Raw) {
    auto read = raw_object_record_from_json(text);
    // A fault text never starts with "ok ", so a fault can never be mistaken for a successful read
    // that happened to write the same characters.
    if (!read) return read.error().to_string();
    record = *read;
  } else if (view == View::NoValue) {
    auto read = object_record_no_value_from_json(text);
    if (!read) return read.error().to_string();
    // The aggregate follows RawObjectRecord's field order: id, type, references, value, size,
    // subtree_size. ObjectRecordNoValue has no value, so std::nullopt goes in that slot and is
    // written back as "value":null.
    record = {read->id, read->type, read->references, std::nullopt, read->size, read->subtree_size};
  } else {
    auto read = object_summary_from_json(text);
    if (!read) return read.error().to_string();
    // ObjectSummary has no references, so an empty list goes in that slot and is written back as
    // "references":[].
    record = {read->id, read->type, {}, read->value, read->size, read->subtree_size};
  }
  std::string out = "ok ";
  // The writer appends to out rather than replacing it (CanonicalForm shows "prefix:" kept), so
  // the "ok " marker stays in front of the record.
  raw_object_record_to_json(record, out);
  return out;
}

// One expectation: which reader runs, the input text, and the exact string read_as must return.
struct ReadCase {
  View view;
  std::string text;
  std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ, so every case in a table runs even after one fails. Streaming
// the input identifies which case broke.
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_as(c.view, c.text), c.expected) << "text: " << c.text;
  }
}

// Short aliases keep the case tables aligned in columns.
constexpr View RAW = View::Raw;
constexpr View NO_VALUE = View::NoValue;
constexpr View SUMMARY = View::Summary;

// A well-formed record around a member that a view skips.
std::string with_skipped(std::string_view member_value) {
  // None of the views has a member "x", so its value is only skipped, while id, type, references
  // and size supply the required fields. Any value the skipper accepts thus yields OK_MINIMAL. For
  // example, with_skipped("1e999") is {"id":1,"type":"t","x":1e999,"references":[],"size":0}.
  return R"({"id":1,"type":"t","x":)" + std::string(member_value) + R"(,"references":[],"size":0})";
}

// Absent optional fields come back as null. The writer prints all six fields in one fixed order,
// whatever order the input used.
const std::string OK_MINIMAL = R"(ok {"id":1,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})";

// The column in each fault is that of the last character consumed, counted from 1, and 0 on an
// empty line. In {"id":1,"id":2} column 12 is the closing quote of the second key. An upper-case
// "ID" is just an unknown member, so the missing id is reported at the closing brace, column 44.
// Once the six array elements are read, a following comma and ']' give "trailing comma" at the
// ']', while any other seventh element gives "trailing characters". Strings in fields must be
// valid UTF-8, but a skipped member's string is not checked.
TEST(RecordJsonReadTest, DocumentedExamples) {
  // In the Summary array the third element is value, which must be a string or null. That is why
  // [] fails there at column 7 while null is accepted.
  expect_reads({
      {RAW, R"({"id":1,"type":"t","references":[],"size":0})", OK_MINIMAL},
      {RAW, R"({ "size": 3, "id": 1, "type": "t", "references": [2, 2], "extra": {"x": [1]} })",
       R"(ok {"id":1,"type":"t","references":[2,2],"value":null,"size":3,"subtree_size":null})"},
      {RAW, R"([1,"t",[2],"v",3,9])",
       R"(ok {"id":1,"type":"t","references":[2],"value":"v","size":3,"subtree_size":9})"},
      {RAW, R"([1,"t",[2],"v",3])",
       "invalid length 5, expected struct RawObjectRecord with 6 elements at line 1 column 17"},
      {RAW, R"([1,"t",[],null,5,null,7])", "trailing characters at line 1 column 23"},
      {RAW, R"([1,"t",[],null,5,null,])", "trailing comma at line 1 column 23"},
      {SUMMARY, R"([1,"t",[],5,null])", "invalid type: sequence, expected a string at line 1 column 7"},
      {SUMMARY, R"([1,"t",null,5,null])",
       R"(ok {"id":1,"type":"t","references":[],"value":null,"size":5,"subtree_size":null})"},
      {RAW, "{}", "missing field `id` at line 1 column 2"},
      {RAW, R"({"id":1})", "missing field `type` at line 1 column 8"},
      {RAW, "{\n\"id\":1}", "missing field `type` at line 2 column 7"},
      {RAW, R"({"ID":1,"type":"t","references":[],"size":0})", "missing field `id` at line 1 column 44"},
      {RAW, R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {RAW, R"({"id":1,"id" :2})", "duplicate field `id` at line 1 column 13"},
      {RAW, R"({"id":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 8"},
      {RAW, R"({"id":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {RAW, R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {RAW, R"({"id":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {RAW, R"({"id":18446744073709551615,"type":"t","references":[],"size":0})",
       R"(ok {"id":18446744073709551615,"type":"t","references":[],"value":null,"size":0,"subtree_size":null})"},
      {RAW, R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
      {RAW, R"({"id":01})", "invalid number at line 1 column 8"},
      {RAW, R"({"id":1,"type":null})", "invalid type: null, expected a string at line 1 column 19"},
      {RAW, R"({"id":1,"type":"t","references":{}})", "invalid type: map, expected a sequence at line 1 column 32"},
      {RAW, R"({"id":1,"type":"t","references":[1,"x"],"size":0})",
       R"(invalid type: string "x", expected u64 at line 1 column 38)"},
      {RAW, "5", "invalid type: integer `5`, expected struct RawObjectRecord at line 1 column 1"},
      {RAW, "", "EOF while parsing a value at line 1 column 0"},
      {RAW, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {RAW, R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
      {RAW, R"({"id":1,})", "trailing comma at line 1 column 9"},
      {RAW, R"({"id":1,"type":"t","references":[],"size":0} x)", "trailing characters at line 1 column 46"},
      {RAW, "{\"id\":1,\"type\":\"t\",\"references\":[],\"size\":0} \t\r\n", OK_MINIMAL},
      {RAW, R"({"\u0069d":1,"type":"t","references":[],"size":0})", OK_MINIMAL},
      {RAW, R"({"id":1,"type":"a\/b","references":[],"size":0})",
       R"(ok {"id":1,"type":"a/b","references":[],"value":null,"size":0,"subtree_size":null})"},
      {RAW, "{\"id\":1,\"type\":\"t\",\"references\":[],\"value\":\"\\u0001\x7F\xC3\xA9\",\"size\":0}",
       "ok {\"id\":1,\"type\":\"t\",\"references\":[],\"value\":\"\\u0001\x7F\xC3\xA9\","
       "\"size\":0,\"subtree_size\":null}"},
      {RAW, "{\"id\":1,\"type\":\"\xFF\",\"references\":[],\"size\":0}",
       "invalid unicode code point at line 1 column 18"},
      {RAW, "{\"id\":1,\"type\":\"t\",\"value\":\"a\xC3\",\"references\":[],\"size\":0}",
       "invalid unicode code point at line 1 column 31"},
      {RAW, with_skipped("\"\xFF\xC3\""), OK_MINIMAL},
  });
}

// Raw objects have six positions and the two other views five. A too-short array fails at its ']',
// whatever whitespace or lines come before it. A missing field is reported at the closing brace,
// naming the first absent required field in declaration order. Optional value and subtree_size may
// be absent, but they still count as duplicates when repeated.
TEST(RecordJsonReadTest, ValueFieldsOfEachView) {
  // Each duplicate column here falls on the closing quote of the repeated key, for example 21 in
  // {"value":null,"value":"x"}. Because of that, even a missing ':' or a bad value after it cannot
  // change the result.
  expect_reads({
      // "value" is no field of ObjectRecordNoValue, "references" none of
      // ObjectSummary: each is skipped like any unknown member.
      {RAW, R"({"value":null,"value":"x"})", "duplicate field `value` at line 1 column 21"},
      {NO_VALUE, R"({"value":null,"value":{"a":1},"id":1,"type":"t","references":[],"size":0})", OK_MINIMAL},
      {SUMMARY, R"({"references":1,"references":[[]],"id":1,"type":"t","size":0})", OK_MINIMAL},
      {SUMMARY, R"({"id":1,"type":"t","value":"v","size":2,"subtree_size":3})",
       R"(ok {"id":1,"type":"t","references":[],"value":"v","size":2,"subtree_size":3})"},
      {NO_VALUE, R"([1,"t",[2,3],4,null])",
       R"(ok {"id":1,"type":"t","references":[2,3],"value":null,"size":4,"subtree_size":null})"},
      {SUMMARY, R"([1,"t","v",4,5])",
       R"(ok {"id":1,"type":"t","references":[],"value":"v","size":4,"subtree_size":5})"},
      {NO_VALUE, R"([1,"t",[],3])",
       "invalid length 4, expected struct ObjectRecordNoValue with 5 elements at line 1 column 12"},
      {SUMMARY, "[1 ]", "invalid length 1, expected struct ObjectSummary with 5 elements at line 1 column 4"},
      {RAW, "[]", "invalid length 0, expected struct RawObjectRecord with 6 elements at line 1 column 2"},
      {RAW, "[ \n ]", "invalid length 0, expected struct RawObjectRecord with 6 elements at line 2 column 2"},
      // Required fields, the first missing one in declaration order.
      {RAW, R"({"id":1,"type":"t","size":0})", "missing field `references` at line 1 column 28"},
      {RAW, R"({"id":1,"type":"t","references":[]})", "missing field `size` at line 1 column 35"},
      {RAW, R"({"size":0 })", "missing field `id` at line 1 column 11"},
      {NO_VALUE, R"({"id":1,"type":"t","size":2})", "missing field `references` at line 1 column 28"},
      {SUMMARY, R"({"id":1,"type":"t"})", "missing field `size` at line 1 column 19"},
      // Missing fields are looked for only after every member; a duplicate
      // is decided before its ':' and value.
      {RAW, R"({"x":1,"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {RAW, R"({"size":0,"size":1})", "duplicate field `size` at line 1 column 16"},
      {RAW, R"({"id":1,"id":x})", "duplicate field `id` at line 1 column 12"},
      {RAW, R"({"id":1,"id"})", "duplicate field `id` at line 1 column 13"},
      {RAW, R"({"id":1,"id")", "duplicate field `id` at line 1 column 12"},
      {RAW, "{\"id\":1,\"id\"\n :2}", "duplicate field `id` at line 2 column 1"},
      {RAW, R"({"subtree_size":null,"subtree_size":1})", "duplicate field `subtree_size` at line 1 column 35"},
      // Escaped keys count by the characters they stand for.
      {RAW, R"({"i\u0064":1,"\u0074ype":"t","references":[],"\u0049D":5,"size":0})", OK_MINIMAL},
  });
}

TEST(RecordJsonReadTest, EveryFaultTextAtStartMiddleEndAndAcrossLines) {
  // Each EOF case reports the column of the final character read; input ending in newlines reports
  // the next line at column 0. The text names the innermost open construct: value, list, object or
  // string.
  expect_reads({
      {RAW, "   ", "EOF while parsing a value at line 1 column 3"},
      {RAW, "\n\n", "EOF while parsing a value at line 3 column 0"},
      {RAW, R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {RAW, R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
      {RAW, "[1,", "EOF while parsing a value at line 1 column 3"},
      {RAW, R"({"id":nul)", "EOF while parsing a value at line 1 column 9"},
      {RAW, R"({"id":-)", "EOF while parsing a value at line 1 column 7"},
      {RAW, R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
      {RAW, R"({"id":1E-)", "EOF while parsing a value at line 1 column 9"},
      {RAW, R"({"x":)", "EOF while parsing a value at line 1 column 5"},
      {RAW, R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {RAW, R"({"x":-)", "EOF while parsing a value at line 1 column 6"},
      {RAW, R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {RAW, "{\"id\":1,\"type\":\"t\",\n\"references\":\n", "EOF while parsing a value at line 3 column 0"},

      {RAW, "[", "EOF while parsing a list at line 1 column 1"},
      {RAW, "[1", "EOF while parsing a list at line 1 column 2"},
      {RAW, R"({"id":1,"type":"t","references":[1)", "EOF while parsing a list at line 1 column 34"},
      {RAW, R"([1,"t",[],null,5,null)", "EOF while parsing a list at line 1 column 21"},
      {RAW, R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {RAW, "{\"x\":[[]\n", "EOF while parsing a list at line 2 column 0"},

      {RAW, "{", "EOF while parsing an object at line 1 column 1"},
      {RAW, R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {RAW, R"( {"id" )", "EOF while parsing an object at line 1 column 7"},
      {RAW, R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {RAW, R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {RAW, R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
      {RAW, R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {RAW, "{\"x\":1\r\n", "EOF while parsing an object at line 2 column 0"},

      {RAW, "\"", "EOF while parsing a string at line 1 column 1"},
      {RAW, R"({"id)", "EOF while parsing a string at line 1 column 4"},
      {RAW, R"({"id":1,"type":"ab)", "EOF while parsing a string at line 1 column 18"},
      {RAW, R"({"type":"\u00)", "EOF while parsing a string at line 1 column 13"},
      {RAW, R"({"type":"\)", "EOF while parsing a string at line 1 column 10"},
      {RAW, R"({"type":"\ud800)", "EOF while parsing a string at line 1 column 15"},
      {RAW, R"({"type":"\ud800\)", "EOF while parsing a string at line 1 column 16"},
      {RAW, R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {RAW, R"({"x":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {RAW, "{\"x\":\n\"abc", "EOF while parsing a string at line 2 column 4"},

      {RAW, R"({"id":})", "expected value at line 1 column 7"},
      {RAW, R"({"x":[1,]})", "expected value at line 1 column 9"},
      {RAW, R"({"x":])", "expected value at line 1 column 6"},
      {RAW, "[,", "expected value at line 1 column 2"},
      {RAW, "{\"id\":\n+1}", "expected value at line 2 column 1"},
      {RAW, R"({"x":'a'})", "expected value at line 1 column 6"},

      {RAW, "nulL", "expected ident at line 1 column 4"},
      {RAW, R"({"id":nulx})", "expected ident at line 1 column 10"},
      {RAW, R"({"x":tx})", "expected ident at line 1 column 7"},
      {RAW, R"({"x":[fals]})", "expected ident at line 1 column 11"},
      {RAW, R"({"value":nil})", "expected ident at line 1 column 11"},
      {RAW, "{\"subtree_size\":\nnope}", "expected ident at line 2 column 2"},

      {RAW, R"({"id"1})", "expected `:` at line 1 column 6"},
      {RAW, R"({"id" })", "expected `:` at line 1 column 7"},
      {RAW, R"({"x" 1})", "expected `:` at line 1 column 6"},
      {RAW, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {RAW, "{\"id\":1,\n\"type\"=", "expected `:` at line 2 column 7"},

      {RAW, R"({"id":1,"type":"t","references":[1 2]})", "expected `,` or `]` at line 1 column 36"},
      {RAW, R"([1 "t"])", "expected `,` or `]` at line 1 column 4"},
      {RAW, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {RAW, "[1,\"t\"\n[]]", "expected `,` or `]` at line 2 column 1"},

      {RAW, R"({"id":1 "type"})", "expected `,` or `}` at line 1 column 9"},
      {RAW, R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {RAW, R"({"id":1])", "expected `,` or `}` at line 1 column 8"},
      {RAW, "{\"id\":1\n\n:", "expected `,` or `}` at line 3 column 1"},

      {RAW, "{1:2}", "key must be a string at line 1 column 2"},
      {RAW, "{,}", "key must be a string at line 1 column 2"},
      {RAW, R"({"id":1,2})", "key must be a string at line 1 column 9"},
      {RAW, R"({"x":{,}})", "key must be a string at line 1 column 7"},
      {RAW, R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {RAW, R"({"x":{]})", "key must be a string at line 1 column 7"},
      {RAW, "{\"id\":1,\n x:1}", "key must be a string at line 2 column 2"},

      {RAW, R"({"id":1,"type":"t","references":[1,]})", "trailing comma at line 1 column 36"},
      {RAW, "[1,]", "trailing comma at line 1 column 4"},
      {RAW, "[1,\"t\",[],null,5,null, \n ]", "trailing comma at line 2 column 2"},

      {RAW, R"([1,"t",[],null,5,null,)", "trailing characters at line 1 column 22"},
      {RAW, R"([1,"t",[],null,5,null x])", "trailing characters at line 1 column 23"},
      {RAW, R"([1,"t",[],null,5,null,,])", "trailing characters at line 1 column 23"},
      {RAW, "{\"id\":1,\"type\":\"t\",\"references\":[],\"size\":0}\n}", "trailing characters at line 2 column 1"},
      {RAW, "[1,\"t\",[],null,5,null]]", "trailing characters at line 1 column 23"},

      {RAW, R"({"id":-x})", "invalid number at line 1 column 8"},
      {RAW, R"({"id":1.x})", "invalid number at line 1 column 9"},
      {RAW, R"({"id":1ex})", "invalid number at line 1 column 9"},
      {RAW, R"({"id":1e+})", "invalid number at line 1 column 10"},
      {RAW, R"({"x":-})", "invalid number at line 1 column 7"},
      {RAW, R"({"x":1.e5})", "invalid number at line 1 column 8"},
      {RAW, R"({"x":00})", "invalid number at line 1 column 7"},
      {RAW, "-01", "invalid number at line 1 column 3"},
      {RAW, "{\"type\":\n-a}", "invalid number at line 2 column 2"},

      {RAW, R"({"id":1e309})", "number out of range at line 1 column 11"},
      {RAW, R"({"id":-1e309})", "number out of range at line 1 column 12"},
      {RAW, R"({"type":1.8e308})", "number out of range at line 1 column 15"},
      {RAW, R"({"id":0.1e310})", "number out of range at line 1 column 13"},
      {RAW, R"({"id":1e999999999999})", "number out of range at line 1 column 18"},
      {RAW, R"({"id":)" + ("1" + std::string(400, '0')) + "}", "number out of range at line 1 column 407"},
      {RAW, "[\n1e400]", "number out of range at line 2 column 5"},
      {RAW, with_skipped("1e999"), OK_MINIMAL},
      {RAW, with_skipped("-1" + std::string(400, '9') + ".5e99999999999999"), OK_MINIMAL},

      {RAW, R"({"type":"\x"})", "invalid escape at line 1 column 11"},
      {RAW, R"({"type":"\u12x4"})", "invalid escape at line 1 column 15"},
      {RAW, R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {RAW, R"({"\U0069d":1})", "invalid escape at line 1 column 4"},
      {RAW, "{\"type\":\n\"\\'\"}", "invalid escape at line 2 column 3"},

      {RAW, "{\"type\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {RAW, "{\"i\nd\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {RAW, std::string("{\"x\":\"\0\"}",
       9), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {RAW, "\"\x1F", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},

      {RAW, R"({"type":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {RAW, R"({"type":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {RAW, R"({"type":"\ud800\ud800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {RAW, "{\n\"\\uDFFF\":1}", "lone leading surrogate in hex escape at line 2 column 7"},
      {RAW, with_skipped(R"("\udc00\ud800x")"), OK_MINIMAL},

      {RAW, R"({"type":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
      {RAW, R"({"type":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
      {RAW, R"({"type":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {RAW, "{\n\"value\":\"\\uD800\\\\\"", "unexpected end of hex escape at line 2 column 17"},

      {RAW, "{\"type\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {RAW, "{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {RAW, "{\"value\":\"\\n\xC3\"}", "invalid unicode code point at line 1 column 14"},
      {RAW, "{\"id\":1,\"type\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 20"},
      {RAW, "{\"type\":\"\xC3\\u00a9\"}", "invalid unicode code point at line 1 column 17"},
      {RAW, "\n\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 2 column 6"},
  });
}

// The wrong-kind text names what was found (integer, floating point, boolean, string in quotes,
// sequence, map, null) and what was expected. For a scalar, the column is its last character. A
// sequence or map fails before its bracket is consumed, so {"id":[]} reports column 6, the ':'.
// Integers stay integers down to -2^63 and up to 2^64-1, and become doubles beyond that.
TEST(RecordJsonReadTest, KindsOfValuesInTheWrongPlace) {
  // A top-level value of the wrong kind names the struct the view expected instead of a field
  // type.
  expect_reads({
      {NO_VALUE, " true ", "invalid type: boolean `true`, expected struct ObjectRecordNoValue at line 1 column 5"},
      {SUMMARY, R"("s")", R"(invalid type: string "s", expected struct ObjectSummary at line 1 column 3)"},
      {RAW, "null", "invalid type: null, expected struct RawObjectRecord at line 1 column 4"},
      {RAW, "-1.5e3", "invalid type: floating point `-1500.0`, expected struct RawObjectRecord at line 1 column 6"},
      {RAW, R"({"id":false})", "invalid type: boolean `false`, expected u64 at line 1 column 11"},
      {RAW, R"({"id":"7"})", R"(invalid type: string "7", expected u64 at line 1 column 9)"},
      {RAW, R"({"id":[]})", "invalid type: sequence, expected u64 at line 1 column 6"},
      {RAW, R"({"id": {}})", "invalid type: map, expected u64 at line 1 column 7"},
      {RAW, R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {RAW, R"({"type":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {RAW, R"({"type":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {RAW, R"({"value":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {RAW, R"({"references":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 17)"},
      {RAW, R"({"references":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {RAW, R"({"subtree_size":"x"})", R"(invalid type: string "x", expected u64 at line 1 column 19)"},
      {RAW, R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      // A scalar in the wrong place is read whole: its own faults come first.
      {RAW, R"({"type":01})", "invalid number at line 1 column 10"},
      {RAW, R"({"type":tru})", "expected ident at line 1 column 12"},
      {RAW, R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      // Integers: unsigned up to 2^64-1, signed down to -2^63, doubles beyond.
      {RAW, R"({"id":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 26"},
      {RAW, R"({"id":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 26"},
      {RAW, R"({"type":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 28"},
      {RAW, R"({"id":-18446744073709551615})",
       "invalid type: floating point `-1.8446744073709552e+19`, expected u64 at line 1 column 27"},
  });
}

// Integers of every length, in every place a u64 is read, also near the end
// of the text where fewer than eight bytes are left.
TEST(RecordJsonReadTest, IntegersOfEveryLength) {
  // Holds 0, UINT64_MAX and, for each power p of ten from 1 to 10^18, three numbers: p, 10p-1 and
  // p+p/3 (for 1000: 1000, 9999 and 1333). Together they give every length from 1 to 20 digits.
  std::vector<uint64_t> values = {0, UINT64_MAX};
  // The last step multiplies 10^18 by 10 to get 10^19, which is still below UINT64_MAX, so the
  // loop ends without wrapping around.
  for (uint64_t power = 1; power <= 1000000000000000000u; power *= 10) {
    values.push_back(power);
    values.push_back(power * 10 - 1);
    values.push_back(power + power / 3);
  }
  for (uint64_t v : values) {
    const std::string n = std::to_string(v);
    // Places v in every u64 slot, and puts a one-digit 7 among the references so that short and
    // long numbers sit next to each other in one list.
    const RawObjectRecord record{v, "t", {v, 7, v}, std::nullopt, v, v};
    std::string expected = "ok ";
    // The expected text comes from the writer itself, so this test checks only that reading gives
    // back the same fields.
    raw_object_record_to_json(record, expected);
    // There are three forms: the array, the object in declaration order, and the object in reverse
    // order with space, tab, CR and newline around the numbers. In each, a number may end at
    // whitespace, at punctuation or just before the last bytes of the text.
    for (const std::string& text : {"[" + n + ",\"t\",[" + n + ",7," + n + "],null," + n + "," + n + "]",
                                    "{\"id\":" + n + ",\"type\":\"t\",\"references\":[" + n + ",7," + n +
                                        "],\"size\":" + n + ",\"subtree_size\":" + n + "}",
                                    "{\"subtree_size\":" + n + " ,\"size\":" + n + "\n,\"id\":" + n +
                                        ",\"references\":[ " + n + " ,7\t," + n + "\r],\"type\":\"t\"}"}) {
      // A failing value is identified by the expected text, which contains the number.
      EXPECT_EQ(read_as(RAW, text), expected);
    }
  }
  // A twentieth digit beyond the range makes a double, also after a point.
  expect_reads({
      {RAW, R"({"id":18446744073709551615.0})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 28"},
      {RAW, R"({"id":12345678.5})", "invalid type: floating point `12345678.5`, expected u64 at line 1 column 16"},
      {RAW, R"({"id":1234567890123456789e0})",
       "invalid type: floating point `1.2345678901234568e+18`, expected u64 at line 1 column 27"},
      {RAW, R"({"id":99999999999999999999})", "invalid type: floating point `1e+20`, expected u64 at line 1 column 26"},
  });
}

// A number with a fraction or exponent, or one out of integer range, is shown in its fault text.
// Integral values get ".0", and large or small magnitudes switch to exponent form: 1e15 is printed
// in full, while 1e16 becomes 1e+16. Underflow reads as a signed zero, whereas overflow is the
// out-of-range fault tested earlier.
TEST(RecordJsonReadTest, DoublesAreComputedAndShownAsDescribed) {
  struct Case {
    const char* number;
    const char* shown;
  };
  // Leading digits as a u64 converted to double, then scaled by exact powers
  // of ten: so "36759319687447762e23" is not the correctly rounded double.
  const Case cases[] = {
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.00001", "0.00001"},
      {"1e-6", "1e-6"},
      {"1e-7", "1e-7"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e300", "1.5e+300"},
      {"-2.5E-10", "-2.5e-10"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999999999", "0.0"},
      {"1e-999999999999", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"36759319687447762e23", "3.6759319687447756e+39"},
      {"82030920993190390e-303", "8.203092099319038e-287"},
      {"2.2250738585072011e-308", "2.2250738585072014e-308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1234567890123456789012.5e-3", "1.2345678901234568e+18"},
  };
  for (const Case& c : cases) {
    // {"id":0.0} is 10 characters long, and '}' is never consumed. The fault therefore falls on
    // the last digit, at column text.size()-1 = 9.
    const std::string text = std::string(R"({"id":)") + c.number + "}";
    EXPECT_EQ(read_as(RAW, text), std::string("invalid type: floating point `") + c.shown +
                                      "`, expected u64 at line 1 column " + std::to_string(text.size() - 1))
        << c.number;
  }
}

TEST(RecordJsonReadTest, StringKindTextEscapesWhatIsNotPrintable) {
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case cases[] = {
      {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
      {R"("t\tr\rn\n0\u0000")", R"("t\tr\rn\n0\0")"},
      {R"("\u0001\b\f\u007f")", R"("\u{1}\u{8}\u{c}\u{7f}")"},
      {R"("\u00ad\u0301\u2028\ue000\u0378\u00a0")", R"("\u{ad}\u{301}\u{2028}\u{e000}\u{378}\u{a0}")"},
      {"\"a b'\xC3\xA9\xE2\x82\xAC\\ud83d\\ude00\"", "\"a b'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    // As with doubles, the string's closing quote is the last character consumed, so the column is
    // text.size()-1.
    const std::string text = std::string(R"({"id":)") + c.json + "}";
    EXPECT_EQ(read_as(RAW, text), std::string("invalid type: string ") + c.shown + ", expected u64 at line 1 column " +
                                      std::to_string(text.size() - 1))
        << c.json;
  }
}

// Ten thousand levels of brackets: skipped without recursion, but refused at
// once where a value of the record is due.
TEST(RecordJsonReadTest, DeepNesting) {
  // At this depth a reader that recursed once per level would need ten thousand frames.
  constexpr int DEPTH = 10000;
  std::string deep;
  // Every third level opens an object with the key "k", and the others open lists, so the skipper
  // has to track both kinds of bracket.
  for (int i = 0; i < DEPTH; ++i) deep += i % 3 == 2 ? R"({"k":)" : "[";
  deep += "1";
  // Closing runs over the same indices in reverse, so each opener gets its matching closer.
  for (int i = DEPTH - 1; i >= 0; --i) deep += i % 3 == 2 ? "}" : "]";

  for (View view : {RAW, NO_VALUE, SUMMARY}) {
    // Every view skips the member "x" the same way, so each one returns the minimal record.
    EXPECT_EQ(read_as(view, with_skipped(deep)), OK_MINIMAL);
  }
  // The reader consumes the '[' of references at column 33, then fails on the first element, which
  // opens another list instead of giving a u64.
  EXPECT_EQ(read_as(RAW, R"({"id":1,"type":"t","references":)" + deep + "}"),
            "invalid type: sequence, expected u64 at line 1 column 33");
  EXPECT_EQ(read_as(RAW, R"({"id":1,"type":"t","references":[)" + deep + "]}"),
            "invalid type: sequence, expected u64 at line 1 column 33");
  // An unclosed deep value ends with the innermost open bracket's text.
  EXPECT_EQ(read_as(RAW, R"({"x":)" + std::string(DEPTH, '[')), "EOF while parsing a list at line 1 column 10005");
}

// The values cover each JSON kind, whitespace around a value, nested mixes, and a repeated key
// inside a skipped object, which is no fault there because only record fields are checked for
// duplicates. They also include invalid UTF-8 with a lone surrogate, which is accepted only
// because the value is skipped.
TEST(RecordJsonReadTest, SkippedValuesOfEveryShape) {
  const char* values[] = {
      "null", "true", "false", "0", "-0", "-12.5e-3", "1E+2", R"("")", R"("a\"\\\/\b\f\n\r\t\u12aF")", "[]", "{}",
      R"([1, [2, {"a": [3, "x"]}], {}])", R"({"a":{"b":{}},"a":1})", " [ 1 , 2 ] ", "\"\xFF\\udc00\"",
  };
  for (const char* value : values) {
    for (View view : {RAW, NO_VALUE, SUMMARY}) EXPECT_EQ(read_as(view, with_skipped(value)), OK_MINIMAL) << value;
  }
}

// The string scans work on blocks of 16 and 8 bytes: a byte that matters must
// be found wherever it falls.
TEST(RecordJsonReadTest, StringFaultsAtEveryOffsetOfLongStrings) {
  // Lengths from 1 to 40 put each offending byte before, inside and across several 16-byte and
  // 8-byte blocks, at every offset.
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string body(length, 'a');
      const std::string prefix = R"({"id":1,"type":")";
      // The column of the string's closing quote, which is where bad UTF-8 is reported wherever in
      // the string the bad byte sits.
      const size_t quote_end = prefix.size() + length + 1;

      body[at] = '\x01';
      // A control byte is reported at its own column, prefix.size()+at+1.
      EXPECT_EQ(read_as(RAW, prefix + body + "\"}"),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(prefix.size() + at + 1));
      body[at] = '\xFF';
      EXPECT_EQ(read_as(RAW, prefix + body + "\"}"),
                "invalid unicode code point at line 1 column " + std::to_string(quote_end));
      if (at + 1 == length) continue;  // the backslash would escape the closing quote
      body[at] = '\\';
      // A backslash followed by 'a' is an invalid escape reported at the 'a', one column past the
      // backslash.
      EXPECT_EQ(read_as(RAW, prefix + body + "\"}"), "invalid escape at line 1 column " +
                                                         std::to_string(prefix.size() + at + 2));
    }
  }
}

TEST(RecordJsonWriteTest, CanonicalForm) {
  // The fields come out in one fixed order without whitespace. nullopt is written as null, and
  // repeated references are kept in order.
  RawObjectRecord record{7, "builtins.module", {1, 2, 2}, std::nullopt, 56, std::nullopt};
  std::string out = "prefix:";
  raw_object_record_to_json(record, out);
  EXPECT_EQ(out, "prefix:" + std::string(R"({"id":7,"type":"builtins.module","references":[1,2,2],)") +
                     R"("value":null,"size":56,"subtree_size":null})");

  // An empty value string is written as "", distinct from null. UINT64_MAX is written with all its
  // digits, and zero subtree_size is written as 0, not null.
  record = {0, "", {}, "", UINT64_MAX, 0};
  out.clear();
  raw_object_record_to_json(record, out);
  EXPECT_EQ(out, R"({"id":0,"type":"","references":[],"value":"","size":18446744073709551615,"subtree_size":0})");
}

TEST(RecordJsonWriteTest, EscapesEveryByteThatNeedsIt) {
  std::string all;
  // All 256 byte values in order, including bytes 0x80 to 0xFF that do not form valid UTF-8.
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  std::string expected = "\"";
  for (int byte = 0; byte < 0x20; ++byte) {
    static const char* const NAMED[] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                        "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                                        "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                        "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                                        "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    expected += NAMED[byte];
  }
  // Space and '!' pass through and the double quote is escaped. From '#' on, only backslash is
  // doubled, so '/', 0x7F and every byte of 0x80 or above are copied unchanged.
  expected += " !\\\"";
  for (int byte = '#'; byte < 256; ++byte) {
    if (byte == '\\') expected += '\\';
    expected.push_back(static_cast<char>(byte));
  }
  expected += '"';

  std::string out;
  // The same bytes go into both type and value, so both string fields must be escaped the same
  // way.
  raw_object_record_to_json({1, all, {}, all, 2, 3}, out);
  EXPECT_EQ(out, R"({"id":1,"type":)" + expected + R"(,"references":[],"value":)" + expected +
                     R"(,"size":2,"subtree_size":3})");
}

// Generated records: every reader accepts what the writer wrote and gives back
// the same fields.
TEST(RecordJsonRoundTripTest, GeneratedRecords) {
  // A fixed seed makes every run generate the same 3000 records, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  // The pieces include characters the writer must escape, UTF-8 sequences of two to four bytes,
  // JSON punctuation, and a long plain run, so that strings cross block boundaries.
  const std::vector<std::string> pieces = {
      "", "builtins.dict", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1F",
      "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a fairly long run of plain ASCII text", " ", "{}[],:",
  };
  // Boundaries of decimal lengths and of the u64 range, plus 2^63 and 10^19.
  const uint64_t special_ids[] = {0, 1, 9, 10, 99, 100, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63,
                                  10000000000000000000u};
  auto id = [&] {
    // One draw in three takes a special value. The others shift a random 64-bit value right by 0
    // to 63 bits, so lengths spread from one digit up to twenty.
    return random() % 3 == 0 ? special_ids[random() % std::size(special_ids)] : random() >> (random() % 64);
  };
  auto text = [&] {
    std::string s;
    // Joins zero to five pieces, so the empty string is also produced.
    for (uint64_t n = random() % 6; n > 0; --n) s += pieces[random() % pieces.size()];
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    RawObjectRecord record;
    record.id = id();
    record.type = text();
    // One record in five gets no references, and the rest get up to 39.
    for (uint64_t n = random() % 5 == 0 ? 0 : random() % 40; n > 0; --n) {
      // One in four repeats the previous reference, so duplicates must survive in order.
      record.references.push_back(random() % 4 == 0 && !record.references.empty() ? record.references.back() : id());
    }
    if (random() % 2) record.value = text();
    record.size = id();
    if (random() % 2) record.subtree_size = id();

    std::string json;
    raw_object_record_to_json(record, json);

    auto raw = raw_object_record_from_json(json);
    // ASSERT stops the iteration before *raw would read a failed result. The message shows the
    // fault and the text that caused it.
    ASSERT_TRUE(raw) << raw.error().to_string() << " in " << json;
    EXPECT_EQ(*raw, record);
    auto no_value = object_record_no_value_from_json(json);
    // The writer always emits "value", which this view skips as an unknown member.
    ASSERT_TRUE(no_value) << no_value.error().to_string();
    EXPECT_EQ(*no_value,
              (ObjectRecordNoValue{record.id, record.type, record.references, record.size, record.subtree_size}));
    auto summary = object_summary_from_json(json);
    ASSERT_TRUE(summary) << summary.error().to_string();
    // "references" is skipped here, and a value written as null must read back as nullopt for the
    // comparison to hold.
    EXPECT_EQ(*summary, (ObjectSummary{record.id, record.type, record.value, record.size, record.subtree_size}));
  }
}

}  // namespace
}  // namespace varnox
