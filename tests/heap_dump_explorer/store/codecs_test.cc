/*
 * Tests the fixed byte layouts of the store's key and value codecs: a little-endian object id, a
 * type selector held as UTF-8 text, a 16-byte type summary and a 16-byte size-index entry. Each
 * test encodes known values, compares the exact bytes, decodes them back, and checks the exact
 * error text for input of the wrong length or with invalid UTF-8.
 */
#include "heap_dump_explorer/store/codecs.h"

#include <gtest/gtest.h>

namespace varnox {
namespace {

// Builds a byte string from small integers so a test can state exact bytes, including 0x80..0xFF,
// without escape sequences.
std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST(IdCodec, LittleEndianAndShortInputFails) {
  IdCodec::Bytes bytes = IdCodec::encode(0x0102030405060708ULL);
  // The id is stored least significant byte first: 0x0102030405060708 becomes 08 07 06 05 04 03 02
  // 01.
  EXPECT_EQ(std::string(bytes.data(), 8), bytes_of({8, 7, 6, 5, 4, 3, 2, 1}));
  // Decode reads only the first eight bytes, so the trailing 0xFF has no effect and the result is
  // 1.
  EXPECT_EQ(IdCodec::decode(bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0xFF})), 1u);  // extra bytes ignored
  // Fewer than eight bytes is an error, not a zero-padded value.
  EXPECT_EQ(IdCodec::decode(bytes_of({1, 2, 3})).error().message(), "failed to fill whole buffer");
}

TEST(TypeSelectorCodec, AllTypesSharesItsKeyWithTheLiteralName) {
  // The all-types selector and a type literally named "All Types" encode to the same key, so they
  // share one row in every table keyed by selector.
  EXPECT_EQ(TypeSelectorCodec::encode(TypeSelector::all_types()), "All Types");
  EXPECT_EQ(TypeSelectorCodec::encode(TypeSelector::named("All Types")), "All Types");
  // Decoding that shared key always gives back the all-types selector, so named("All Types") does
  // not survive a round trip.
  EXPECT_EQ(TypeSelectorCodec::decode("All Types"), TypeSelector::all_types());
  // The match is case-sensitive: "all types" stays an ordinary name.
  EXPECT_EQ(TypeSelectorCodec::decode("all types"), TypeSelector::named("all types"));
  EXPECT_EQ(TypeSelectorCodec::decode("builtins.dict"), TypeSelector::named("builtins.dict"));
}

TEST(TypeSelectorCodec, InvalidUtf8Fails) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {bytes_of({'a', 0xFF}), "invalid utf-8 sequence of 1 bytes from index 1"},
      {bytes_of({'a', 'b', 0xE2, 0x82, 'x'}), "invalid utf-8 sequence of 2 bytes from index 2"},
      {bytes_of({0xF0, 0x9F, 0x98, 'x'}), "invalid utf-8 sequence of 3 bytes from index 0"},
      {bytes_of({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {bytes_of({0xC0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {bytes_of({'a', 0xE2, 0x82}), "incomplete utf-8 byte sequence from index 1"},
      {bytes_of({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
  };
  // Each message gives the length of the rejected sequence and its start index. Surrogates,
  // overlong forms and code points above U+10FFFF are all rejected at their lead byte as a 1-byte
  // sequence, while a sequence cut off by the end of input gives the separate "incomplete"
  // message.
  for (const Case& c : cases) {
    auto decoded = TypeSelectorCodec::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(TypeSummaryCodec, LayoutAndLengthCheck) {
  // count and total_size are each written as 8 little-endian bytes, count first: 2 and 0x0300 give
  // 02 00 ... 00 and then 00 03 00 ... 00.
  TypeSummaryCodec::Bytes bytes = TypeSummaryCodec::encode({.count = 2, .total_size = 0x0300});
  EXPECT_EQ(std::string(bytes.data(), 16), bytes_of({2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TypeSummaryCodec::decode({bytes.data(), 16}), (TypeSummary{2, 0x0300}));
  // The length must be exactly 16; both a short and a long buffer are refused, naming the actual
  // length.
  EXPECT_EQ(TypeSummaryCodec::decode(std::string(15, '\0')).error().message(),
            "Invalid byte length for TypeSummary: expected 16, got 15");
  EXPECT_EQ(TypeSummaryCodec::decode(std::string(17, '\0')).error().message(),
            "Invalid byte length for TypeSummary: expected 16, got 17");
}

// Both fields are written big-endian, but the size (the first field) is bitwise complemented
// first, so a byte-wise key sort puts larger sizes first and, among equal sizes, smaller ids
// first.
TEST(SizeIndexEntryCodec, ComplementsOnlyTheSize) {
  struct Case {
    SizeIndexEntry entry;
    std::string bytes;
  } cases[] = {
      {{10, 3}, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF5, 0, 0, 0, 0, 0, 0, 0, 3})},
      {{0, 1}, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    SizeIndexEntryCodec::Bytes bytes = SizeIndexEntryCodec::encode(c.entry);
    EXPECT_EQ(std::string(bytes.data(), 16), c.bytes);
    EXPECT_EQ(SizeIndexEntryCodec::decode(c.bytes), c.entry);
  }
  // Five bytes of text fail the same exact-16 length check as in the type summary codec.
  EXPECT_EQ(SizeIndexEntryCodec::decode("short").error().message(),
            "Invalid byte length for SizeIndexEntry: expected 16, got 5");
}

}  // namespace
}  // namespace varnox
