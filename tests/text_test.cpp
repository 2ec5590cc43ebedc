#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvel {
namespace {

// Expected values are Python's str.lower of the same input.
TEST(UnicodeLower, MatchesPythonLower) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"VECTOR", "vector"},
      {"VECT\xC3\x96R", "vect\xC3\xB6r"},                        // Ö
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                   // İ lowers to two code points
      {"\xC7\x85", "\xC7\x86"},                                  // titlecase Dž
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating block
      {"\xE2\x93\x90\xE2\x92\xB6", "\xE2\x93\x90\xE2\x93\x90"},  // circled letters
      {"  Vector ", "  vector "},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},  // fullwidth A
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, FinalSigmaFollowsContext) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xCE\xA3", "\xCF\x83"},    // alone: σ
      {"A\xCE\xA3", "a\xCF\x82"},  // word end: ς
      {"A\xCE\xA3"
       "B",
       "a\xCF\x83"
       "b"},                           // inside a word: σ
      {"A\xCE\xA3.", "a\xCF\x82."},    // before punctuation: ς
      {"A'\xCE\xA3", "a'\xCF\x82"},    // apostrophe is case-ignorable
      {"A\xCE\xA3'B", "a\xCF\x83'b"},  // ignorable then cased after
      {"'\xCE\xA3", "'\xCF\x83"},      // nothing cased before
      {"\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82"},  // ΟΣΟΣ
      {"A\xCE\xA3\xCE\xA3", "a\xCF\x83\xCF\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, InvalidBytesPassThrough) {
  EXPECT_EQ(unicode_lower("A\xFF"
                          "B"),
            "a\xFF"
            "b");
  EXPECT_EQ(unicode_lower("A\xC3"), "a\xC3");                  // truncated sequence
  EXPECT_EQ(unicode_lower("\xC0\x81Z"), "\xC0\x81z");          // overlong form
  EXPECT_EQ(unicode_lower("\xED\xA0\x80Q"), "\xED\xA0\x80q");  // surrogate
  EXPECT_EQ(unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceCodePoints) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) white.push_back(cp);
  for (const char32_t cp : white)
    EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Neighbours of each range and look-alikes that are not White_Space.
  for (const unsigned cp :
       {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x180E, 0x1FFF,
        0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x1F600}) {
    EXPECT_FALSE(is_unicode_white_space(static_cast<char32_t>(cp))) << std::hex << cp;
  }
}

TEST(AsciiIgnoreCase, LowersOnlyAsciiLetters) {
  struct Case {
    std::string text;
    bool equal;
  };
  // Each row against the word "inf".
  const Case cases[] = {
      {"inf", true},     {"INF", true},   {"iNf", true},         {"in", false},
      {"info", false},   {"inF ", false}, {"\xC4\xB1nf", false},  // dotless i is no ASCII letter
      {"in\xC6", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equals_ascii_ignore_case(c.text, "inf"), c.equal) << c.text;
  // Only 'A' to 'Z' change; the bytes just outside them, and the letters of other
  // scripts' encodings, stay as they are.
  const std::pair<char, char> bytes[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'},      {'@', '@'},
                                         {'[', '['}, {'`', '`'}, {'\xC3', '\xC3'}};
  for (const auto& [in, out] : bytes) EXPECT_EQ(ascii_lower(in), out) << in;
}

}  // namespace
}  // namespace orvel
