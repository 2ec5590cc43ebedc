/*
 * Pins down parse_decimal, which turns a whole text into a double or returns nothing. Numerals
 * must read the same under both word sets, while each spelling of infinity and NaN belongs to one
 * set only. Table rows go through expect_reads, which compares value and sign; accepted NaN words
 * have a test of their own, because NaN is unequal even to itself.
 */
#include "decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace orvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr DecimalWords kWordSets[] = {DecimalWords::kAnyCase, DecimalWords::kDotted};

struct NumberCase {
  std::string text;
  std::optional<double> expected;
};

// The sign bit is compared separately because 0.0 == -0.0, so "-0" read as plain zero would
// otherwise pass. An expected NaN cannot be used here, as the equality check would fail.
void expect_reads(const std::string& text, DecimalWords words, std::optional<double> expected) {
  SCOPED_TRACE(text);
  const std::optional<double> value = parse_decimal(text, words);
  ASSERT_EQ(value.has_value(), expected.has_value());
  if (value) {
    EXPECT_EQ(*value, *expected);
    EXPECT_EQ(std::signbit(*value), std::signbit(*expected));
  }
}

// A numeral gives the same double whichever words the caller also accepts, so the
// URDF and YAML readers agree on every number they both read.
TEST(Decimal, NumeralsReadAlikeUnderEveryWordSet) {
  // Out of range is not refused: 1e400 reads as infinity and -1e-400 as -0.0, and a zero stays
  // zero whatever its exponent. The text must be a numeral from end to end, so a space, a digit
  // separator or an exponent without digits gives nothing.
  const NumberCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"5.5", 5.5},
      {"-1.25", -1.25},
      {"2E+2", 200.0},
      {"2e-2", 0.02},
      {"5.e3", 5000.0},
      {"007", 7.0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999999999999999", kInf},
      {"0.000000001e99999999999999999999999", kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999999999999999", 0.0},
      {"0e99999999999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1e-310", 1e-310},
      // Either side of half the smallest denormal, and of the overflow threshold.
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"-2.4703282292062328e-324", -4.9406564584124654e-324},
      {"-2.4703282292062327e-324", -0.0},
      {"1.797693134862315807e308", 1.7976931348623157e308},
      {"1.797693134862315808e308", kInf},
      {"-1.797693134862315808e308", -kInf},
      // Correct rounding: the tie between 1 and its successor goes to the even one.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.000000000000000111022302462515654042363166809082031250001", 1.0000000000000002},
      {"0.1", 0.1},
      {".", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1_0", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"1e+-1", std::nullopt},
      {"1e1.5", std::nullopt},
      {"1e5.0", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {" -1.0", std::nullopt},
      {"1.0 ", std::nullopt},
      {"\xc2\xa0"
       "1",
       std::nullopt},
      {"2a", std::nullopt},
  };
  for (const DecimalWords words : kWordSets) {
    for (const NumberCase& c : cases) expect_reads(c.text, words, c.expected);
  }
}

// Each row is one word; the two columns are what each word set makes of it.
TEST(Decimal, EachWordSetSpellsItsOwnWords) {
  struct WordCase {
    const char* text;
    std::optional<double> any_case;
    std::optional<double> dotted;
  };
  // kAnyCase ignores letter case, while kDotted knows fixed spellings: .inf, .Inf and .INF are
  // read but .iNF is not. It allows a sign before infinity but none before .nan.
  const WordCase cases[] = {
      {"inf", kInf, std::nullopt},
      {"-INF", -kInf, std::nullopt},
      {"+Infinity", kInf, std::nullopt},
      {"Infinity", kInf, std::nullopt},
      {"iNfInItY", kInf, std::nullopt},
      {"infinit", std::nullopt, std::nullopt},
      {"nan(1)", std::nullopt, std::nullopt},
      {".inf", std::nullopt, kInf},
      {".Inf", std::nullopt, kInf},
      {"+.INF", std::nullopt, kInf},
      {"-.inf", std::nullopt, -kInf},
      {".iNF", std::nullopt, std::nullopt},
      {".infinity", std::nullopt, std::nullopt},
      {".Nan", std::nullopt, std::nullopt},
      {"-.nan", std::nullopt, std::nullopt},
      {"+.nan", std::nullopt, std::nullopt},
  };
  for (const WordCase& c : cases) {
    expect_reads(c.text, DecimalWords::kAnyCase, c.any_case);
    expect_reads(c.text, DecimalWords::kDotted, c.dotted);
  }
}

TEST(Decimal, NotANumberWords) {
  for (const char* text : {"nan", "NaN", "+nan", "-nan"}) {
    const auto value = parse_decimal(text, DecimalWords::kAnyCase);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
    // The sign is kept, as for every other value.
    EXPECT_EQ(std::signbit(*value), text[0] == '-') << text;
    EXPECT_FALSE(parse_decimal(text, DecimalWords::kDotted).has_value()) << text;
  }
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    const auto value = parse_decimal(text, DecimalWords::kDotted);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
    EXPECT_FALSE(parse_decimal(text, DecimalWords::kAnyCase).has_value()) << text;
  }
}

// Digits and exponent can cancel out, so neither may be judged by itself: 1 with 5000 zeros and
// e-5000 is 1.0. In the last row a million ones with e-999990 leave 1000000 - 999990 = 10 digits
// before the point.
TEST(Decimal, HandlesVeryLongTexts) {
  // An exponent this long fits no built-in integer type, yet it must still lead to infinity or
  // zero rather than wrap around.
  const std::string exponent_digits(100000, '9');
  const NumberCase cases[] = {
      {"1e" + exponent_digits, kInf},
      {"1e-" + exponent_digits, 0.0},
      {"1" + std::string(5000, '0') + "e-5000", 1.0},
      {"0." + std::string(5000, '0') + "1e5001", 1.0},
      {std::string(5000, '1') + "x", std::nullopt},
      {"1e" + std::string(5000, '0') + "5", 1e5},
      {"-" + std::string(5000, '9'), -kInf},
      {"-0." + std::string(5000, '0') + "1", -0.0},
      {std::string(1000000, '1') + "e-999990", 1111111111.1111112},
  };
  for (const DecimalWords words : kWordSets) {
    for (const NumberCase& c : cases) expect_reads(c.text, words, c.expected);
  }
}

}  // namespace
}  // namespace orvel
