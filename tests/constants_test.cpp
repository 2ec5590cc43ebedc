#include "constants.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {"VECT\xC3\x96R", "vect\xC3\xB6r"},                // Ö
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},          // İ lowers to two code points
      {"\xC7\x85", "\xC7\x86"},                          // titlecase Dž
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret, four bytes
      {"\xE2\x84\xAA", "k"},                             // Kelvin sign
      {"\xE1\xBA\x9E", "\xC3\x9F"},                      // capital sharp s
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating block
      {"\xE2\x93\x90\xE2\x92\xB6", "\xE2\x93\x90\xE2\x93\x90"},  // circled letters
      {"  Vector ", "  vector "},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                  // fullwidth A
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, FinalSigmaFollowsContext) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xCE\xA3", "\xCF\x83"},                                  // alone: σ
      {"A\xCE\xA3", "a\xCF\x82"},                                // word end: ς
      {"A\xCE\xA3" "B", "a\xCF\x83" "b"},                        // inside a word: σ
      {"A\xCE\xA3.", "a\xCF\x82."},                              // before punctuation: ς
      {"A'\xCE\xA3", "a'\xCF\x82"},                              // apostrophe is case-ignorable
      {"A\xCE\xA3'B", "a\xCF\x83'b"},                            // ignorable then cased after
      {"'\xCE\xA3", "'\xCF\x83"},                                // nothing cased before
      {"\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82"},  // ΟΣΟΣ
      {"A\xCE\xA3\xCE\xA3", "a\xCF\x83\xCF\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, InvalidBytesPassThrough) {
  EXPECT_EQ(unicode_lower("A\xFF" "B"), "a\xFF" "b");
  EXPECT_EQ(unicode_lower("A\xC3"), "a\xC3");                // truncated sequence
  EXPECT_EQ(unicode_lower("\xC0\x81Z"), "\xC0\x81z");        // overlong form
  EXPECT_EQ(unicode_lower("\xED\xA0\x80Q"), "\xED\xA0\x80q");  // surrogate
  EXPECT_EQ(unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(RetargetingType, FromStrAcceptsAnyCase) {
  struct Case {
    const char* text;
    RetargetingType::Value type;
  };
  const Case cases[] = {{"vector", RetargetingType::Vector},     {"VECTOR", RetargetingType::Vector},
                        {"Position", RetargetingType::Position}, {"DexPilot", RetargetingType::DexPilot},
                        {"dexpilot", RetargetingType::DexPilot}, {"pOsItIoN", RetargetingType::Position}};
  for (const Case& c : cases) {
    auto t = RetargetingType::from_str(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.type) << c.text;
  }
}

TEST(RetargetingType, FromStrRefusesWithLoweredText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {" vector", "Unknown retargeting type:  vector"},
      {"vector ", "Unknown retargeting type: vector "},
      {"VECT\xC3\x96R", "Unknown retargeting type: vect\xC3\xB6r"},
      {"", "Unknown retargeting type: "},
      {"Dex_Pilot", "Unknown retargeting type: dex_pilot"},
      // Dotted capital I lowers to i and a combining dot, not to plain i.
      {"\xC4\xB0", "Unknown retargeting type: i\xCC\x87"},
  };
  for (const Case& c : cases) {
    auto t = RetargetingType::from_str(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.message);
  }
}

TEST(RetargetingType, AsStrRoundTrips) {
  for (auto v : {RetargetingType::Vector, RetargetingType::Position, RetargetingType::DexPilot}) {
    const RetargetingType t(v);
    auto back = RetargetingType::from_str(t.as_str());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(RetargetingType(RetargetingType::DexPilot).as_str(), "dexpilot");
}

}  // namespace
}  // namespace orvel
