/*
 * Checks the conversion between text and RetargetingType in both directions: from_str reads a name
 * in any letter case or returns an error message, and as_str gives a name that from_str reads back
 * to the same value.
 */
#include "constants.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

TEST(RetargetingType, FromStrAcceptsAnyCase) {
  struct Case {
    const char* text;
    RetargetingType::Value type;
  };
  const Case cases[] = {
      {"vector", RetargetingType::Vector},     {"VECTOR", RetargetingType::Vector},
      {"Position", RetargetingType::Position}, {"DexPilot", RetargetingType::DexPilot},
      {"dexpilot", RetargetingType::DexPilot}, {"pOsItIoN", RetargetingType::Position}};
  for (const Case& c : cases) {
    auto t = RetargetingType::from_str(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.type) << c.text;
  }
}

// The message quotes the text after lowering, which goes beyond ASCII: the bytes C3 96 become C3
// B6. Spaces are not trimmed, so they cause a refusal and show up in the message.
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
  // The round trip alone would accept any letter case, so this pins the lowercase spelling.
  EXPECT_EQ(RetargetingType(RetargetingType::DexPilot).as_str(), "dexpilot");
}

}  // namespace
}  // namespace orvel
