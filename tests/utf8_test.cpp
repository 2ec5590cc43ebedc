/*
 * Checks decoding, encoding, validation and repair of UTF-8. Decoding is tested on chosen good and
 * bad sequences, then against the encoder over every code point that may be encoded. The last test
 * covers whole strings, where each ill-formed stretch must become one U+FFFD.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace orvel {
namespace {

// On failure, length tells how many bytes belong to the bad stretch: 1 for a byte that can start
// nothing valid, or the whole valid prefix of a cut sequence. For F0 9F 98 followed by "A" it is
// 3, so the "A" is left to be decoded next.
TEST(Utf8, DecodesTheFrontSequence) {
  struct Case {
    const char* text;
    char32_t code_point;
    std::size_t length;
    bool ok;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xB6x", U'\u00F6', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xC0\xAF", 0, 1, false},          // overlong lead byte
      {"\xE0\x80\x80", 0, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},  // past U+10FFFF
      {"\xE2\x82", 0, 2, false},          // truncated: its valid prefix
      {"\xF0\x9F\x98"
       "A",
       0, 3, false},
      {"\x80", 0, 1, false},  // lone continuation byte
      {"\xFF", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Utf8Sequence seq = decode_utf8_front(c.text);
    EXPECT_EQ(seq.ok, c.ok);
    EXPECT_EQ(seq.length, c.length);
    // The code point is compared only on success; the 0 in the failing rows is a filler.
    if (c.ok) {
      EXPECT_EQ(seq.code_point, c.code_point);
    }
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    append_utf8(cp, text);
    const Utf8Sequence seq = decode_utf8_front(text);
    // ASSERT stops at the first mismatch instead of reporting up to a million.
    ASSERT_TRUE(seq.ok) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(seq.code_point, cp);
    ASSERT_EQ(seq.length, text.size());
  }
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  const char* invalid[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"};
  for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Lone continuation bytes do not belong together, so each gets its own replacement.
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvel
