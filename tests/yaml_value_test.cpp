/*
 * These tests pin down how parse_yaml turns YAML text into a YamlValue tree and how the accessors
 * read it back. Each test feeds text in, checks that the result holds a value or an error, then
 * inspects kinds, payloads and lookups. Scalar tests go through value_of, which wraps the text in
 * a small mapping, while document-level tests call parse_yaml directly. Refusals matter as much as
 * successes: repeated keys, excess nesting and runaway alias growth must come back as errors,
 * several of them with a recognisable message.
 */
#include "yaml_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 would be
// read first, and it does not fit a signed 64-bit integer.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The value of key "v" in a one-entry document.
YamlValue value_of(const std::string& scalar) {
  // The text lands after "v: " with a newline added, so an empty scalar becomes a key with no
  // value, and a block scalar such as "|\n  12\n" must bring its own indented lines.
  auto doc = parse_yaml("v: " + scalar + "\n");
  // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(doc.has_value()) << scalar << ": " << (doc ? "" : doc.error());
  if (!doc) return {};
  const YamlValue* v = doc->get("v");
  EXPECT_NE(v, nullptr) << scalar;
  // Returned by value because v points into doc, which is destroyed when this function returns.
  return v != nullptr ? *v : YamlValue{};
}

TEST(YamlValue, CoreSchemaScalars) {
  // Only the field that matches kind is compared, and left-out fields keep their defaults. So
  // {"false", Bool} expects false and {"0", UInt} expects 0.
  struct Case {
    const char* scalar;
    YamlKind kind;
    const char* text = "";   // Text
    bool boolean = false;    // Bool
    // Non-negative integers are expected here, even "-0" and "+5"; only values below zero use
    // sint.
    std::uint64_t uint = 0;  // UInt
    std::int64_t sint = 0;   // Int
    double real = 0.0;       // Float
  };
  // Several rows sit on a boundary. 18446744073709551616 is one past the unsigned maximum, so
  // decimal falls over to Float, whereas a hex number too wide for 64 bits stays Text. For
  // exponents the digits count too: 1000e-326 equals 1e-323, which a double can still hold as a
  // tiny non-zero value, while 1e-330 becomes 0 and 1e400 becomes infinity.
  const Case cases[] = {
      {"true", YamlKind::Bool, "", true},
      {"True", YamlKind::Bool, "", true},
      {"TRUE", YamlKind::Bool, "", true},
      {"false", YamlKind::Bool},
      {"False", YamlKind::Bool},
      {"FALSE", YamlKind::Bool},
      {"tRUE", YamlKind::Text, "tRUE"},
      {"yes", YamlKind::Text, "yes"},
      {"no", YamlKind::Text, "no"},
      {"on", YamlKind::Text, "on"},
      {"off", YamlKind::Text, "off"},
      {"~", YamlKind::Null},
      {"null", YamlKind::Null},
      {"Null", YamlKind::Null},
      {"NULL", YamlKind::Null},
      {"", YamlKind::Null},
      {"nULL", YamlKind::Text, "nULL"},
      {"\"true\"", YamlKind::Text, "true"},
      {"'1'", YamlKind::Text, "1"},
      {"\"\"", YamlKind::Text, ""},
      {"'null'", YamlKind::Text, "null"},
      {"|\n  12\n", YamlKind::Text, "12\n"},
      {"0", YamlKind::UInt},
      {"-0", YamlKind::UInt},
      {"+5", YamlKind::UInt, "", false, 5},
      {"007", YamlKind::UInt, "", false, 7},
      {"18446744073709551615", YamlKind::UInt, "", false, kU64Max},
      {"18446744073709551616", YamlKind::Float, "", false, 0, 0, 18446744073709551616.0},
      {"-1", YamlKind::Int, "", false, 0, -1},
      {"-9223372036854775808", YamlKind::Int, "", false, 0, kI64Min},
      {"-9223372036854775809", YamlKind::Float, "", false, 0, 0, -9223372036854775809.0},
      {"0o17", YamlKind::UInt, "", false, 15},
      {"0x1F", YamlKind::UInt, "", false, 31},
      {"0xff", YamlKind::UInt, "", false, 255},
      {"0xFFFFFFFFFFFFFFFF", YamlKind::UInt, "", false, kU64Max},
      {"0x10000000000000000", YamlKind::Text, "0x10000000000000000"},
      {"0o", YamlKind::Text, "0o"},
      {"0x", YamlKind::Text, "0x"},
      {"0o8", YamlKind::Text, "0o8"},
      {"0b1", YamlKind::Text, "0b1"},
      {"-0x1", YamlKind::Text, "-0x1"},
      {"+0x1F", YamlKind::Text, "+0x1F"},
      {"+0o7", YamlKind::Text, "+0o7"},
      {"0X1F", YamlKind::Text, "0X1F"},
      {"1_000", YamlKind::Text, "1_000"},
      {"1.5", YamlKind::Float, "", false, 0, 0, 1.5},
      {".5", YamlKind::Float, "", false, 0, 0, 0.5},
      {"5.", YamlKind::Float, "", false, 0, 0, 5.0},
      {"1.e3", YamlKind::Float, "", false, 0, 0, 1000.0},
      {".5e1", YamlKind::Float, "", false, 0, 0, 5.0},
      {"-.5", YamlKind::Float, "", false, 0, 0, -0.5},
      {"1e3", YamlKind::Float, "", false, 0, 0, 1000.0},
      {"1E-3", YamlKind::Float, "", false, 0, 0, 0.001},
      {"+1.0e+2", YamlKind::Float, "", false, 0, 0, 100.0},
      {"1e400", YamlKind::Float, "", false, 0, 0, kInf},
      {"-1e400", YamlKind::Float, "", false, 0, 0, -kInf},
      {"0.0001e-400", YamlKind::Float, "", false, 0, 0, 0.0},
      {"1000e-326", YamlKind::Float, "", false, 0, 0, 1e-323},
      {"1e-330", YamlKind::Float, "", false, 0, 0, 0.0},
      {".inf", YamlKind::Float, "", false, 0, 0, kInf},
      {".Inf", YamlKind::Float, "", false, 0, 0, kInf},
      {"+.INF", YamlKind::Float, "", false, 0, 0, kInf},
      {"-.inf", YamlKind::Float, "", false, 0, 0, -kInf},
      {".iNF", YamlKind::Text, ".iNF"},
      {"inf", YamlKind::Text, "inf"},
      {".", YamlKind::Text, "."},
      {"e3", YamlKind::Text, "e3"},
      {"1e", YamlKind::Text, "1e"},
      {"1.5.2", YamlKind::Text, "1.5.2"},
      {"1 2", YamlKind::Text, "1 2"},
  };
  for (const Case& c : cases) {
    const YamlValue v = value_of(c.scalar);
    // Fatal, because the switch below reads the payload belonging to the expected kind, which
    // means nothing if the parsed kind differs.
    ASSERT_EQ(v.kind, c.kind) << c.scalar;
    switch (c.kind) {
      case YamlKind::Text:
        EXPECT_EQ(v.text, c.text) << c.scalar;
        break;
      case YamlKind::Bool:
        EXPECT_EQ(v.boolean, c.boolean) << c.scalar;
        break;
      case YamlKind::UInt:
        EXPECT_EQ(v.uint, c.uint) << c.scalar;
        break;
      case YamlKind::Int:
        EXPECT_EQ(v.sint, c.sint) << c.scalar;
        break;
      case YamlKind::Float:
        EXPECT_EQ(v.real, c.real) << c.scalar;
        // Equality alone treats -0.0 and 0.0 as the same, so the sign is checked separately.
        EXPECT_EQ(std::signbit(v.real), std::signbit(c.real)) << c.scalar;
        break;
      default:
        break;
    }
  }
}

// NaN has its own test because it never compares equal to itself, so the equality check used for
// the scalar table would always fail.
TEST(YamlValue, NanForms) {
  for (const char* s : {".nan", ".NaN", ".NAN"}) {
    const YamlValue v = value_of(s);
    ASSERT_EQ(v.kind, YamlKind::Float) << s;
    EXPECT_TRUE(std::isnan(v.real)) << s;
  }
  for (const char* s : {".Nan", "nan", "-.nan"}) EXPECT_EQ(value_of(s).kind, YamlKind::Text) << s;
}

TEST(YamlValue, TagsAreLookedThrough) {
  // A custom tag yields a Tagged value whose text holds the tag itself, while the accessors reach
  // through to the 5 beneath it.
  const YamlValue custom = value_of("!thing 5");
  EXPECT_EQ(custom.kind, YamlKind::Tagged);
  EXPECT_EQ(custom.text, "!thing");
  EXPECT_EQ(custom.as_number(), 5.0);
  EXPECT_EQ(custom.as_int64(), 5);

  // Both "!!str" and the bare "!" stop the plain 5 from resolving to a number, and neither leaves
  // a Tagged wrapper.
  EXPECT_EQ(value_of("!!str 5").kind, YamlKind::Text);
  EXPECT_EQ(value_of("! 5").kind, YamlKind::Text);
  EXPECT_EQ(value_of("!!int 7").as_number(), 7.0);
  EXPECT_EQ(value_of("!x true").as_bool(), true);
  ASSERT_NE(value_of("!x \"5\"").as_text(), nullptr);
  // The temporary lives until the end of the full expression, so the pointer may be dereferenced
  // here but must not be stored for a later statement.
  EXPECT_EQ(*value_of("!x \"5\"").as_text(), "5");

  const YamlValue seq = value_of("!list [1, !n 2]");
  ASSERT_NE(seq.as_sequence(), nullptr);
  EXPECT_EQ(seq.as_sequence()->at(1).as_number(), 2.0);

  // Tags sit on the root, on the key and on the value at once; get has to see through all three to
  // find "key" and then "a".
  auto doc = parse_yaml("!top\n!k key: !m {a: 1}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const YamlValue* m = doc->get("key");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->get("a"), nullptr);
  EXPECT_EQ(m->get("a")->as_number(), 1.0);
}

TEST(YamlValue, AccessorsRefuseOtherKinds) {
  const YamlValue t = value_of("abc");
  EXPECT_FALSE(t.as_bool());
  EXPECT_FALSE(t.as_number());
  EXPECT_EQ(t.as_sequence(), nullptr);
  EXPECT_EQ(t.get("abc"), nullptr);
  // Integral in value but Float in kind, so as_int64 gives nothing instead of converting.
  EXPECT_EQ(value_of("1.0").as_int64(), std::nullopt);
  // Held as UInt, yet it fits because it is exactly the signed maximum; the next line is one
  // larger and is refused.
  EXPECT_EQ(value_of("9223372036854775807").as_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value_of("9223372036854775808").as_int64(), std::nullopt);
  // A double cannot hold this integer exactly. Both sides round to 2^64, so the comparison still
  // succeeds.
  EXPECT_EQ(value_of("18446744073709551615").as_number(), 18446744073709551615.0);
  EXPECT_EQ(value_of("-3").as_number(), -3.0);
  EXPECT_EQ(value_of("true").as_number(), std::nullopt);
}

TEST(YamlValue, MappingLookupByTextKey) {
  // Four keys of differing kinds: an integer, a quoted text, a boolean and a plain text. Only the
  // two Text keys can be found with get.
  auto doc = parse_yaml("1: one\n\"2\": two\ntrue: yes\nkey: value\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->get("1"), nullptr);  // an integer key is not the text "1"
  ASSERT_NE(doc->get("2"), nullptr);
  EXPECT_EQ(*doc->get("2")->as_text(), "two");
  EXPECT_EQ(doc->get("true"), nullptr);
  EXPECT_EQ(*doc->get("key")->as_text(), "value");
  EXPECT_EQ(doc->get("Key"), nullptr);
  ASSERT_NE(doc->as_mapping(), nullptr);
  // Keys that get cannot reach are still kept as entries of the mapping.
  EXPECT_EQ(doc->as_mapping()->size(), 4u);
}

TEST(YamlValue, OneDocumentExactly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An input with no document at all fails, but a lone "---" opens one document whose value is
  // null. A closing "..." or a leading directive does not count as a second document.
  const Case cases[] = {
      {"", false},
      {"# only a comment\n\n# another\n", false},
      {"a: 1\n---\nb: 2\n", false},
      {"--- 1\n--- 2\n", false},
      {"a: 1\n...\n---\nb: 2\n", false},
      {"---\n", true},
      {"a: 1\n...\n", true},
      {"--- a\n", true},
      {"%YAML 1.2\n---\na: 1\n", true},
  };
  for (const Case& c : cases) {
    auto doc = parse_yaml(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
    if (!c.ok && !doc) {
      EXPECT_FALSE(doc.error().empty());
    }
  }
  EXPECT_TRUE(parse_yaml("---\n")->is_null());
}

TEST(YamlValue, RefusesMalformedAndRepeated) {
  // Some rows break the syntax, others repeat a key. Keys are compared by resolved content, so 1
  // and 0x1 are both the integer 1, and two [1, 2] sequences collide as well.
  const char* cases[] = {
      "a: [1, 2\n",
      "a: {b: 1\n",
      "a: 1\n a: 2\n  - x\n",
      "a: 'unterminated\n",
      "a: 1\na: 2\n",
      "x: {k: 1, k: 2}\n",
      "{1: a, 0x1: b}\n",  // one integer written two ways
      "{[1, 2]: a, [1, 2]: b}\n",
      "a: &x 1\nb: *y\n",                   // unknown anchor
      "type: vector\n!t type: position\n",  // a tag does not make another key
      "{!t [1]: a, [!u 1]: b}\n",
      "a: \"\\xZZ\"\n",
      "\t- a\n",
  };
  for (const char* text : cases) {
    auto doc = parse_yaml(text);
    EXPECT_FALSE(doc.has_value()) << text;
  }
  auto dup = parse_yaml("retargeting: 1\nretargeting: 2\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate key \"retargeting\""), std::string::npos) << dup.error();
  // Equal texts with different styles are still one key; different kinds are not.
  EXPECT_FALSE(parse_yaml("a: 1\n'a': 2\n").has_value());
  EXPECT_TRUE(parse_yaml("1: a\n'1': b\n").has_value());
}

// Depth counts the brackets: 2 gives "[[1]]".
std::string nested_sequences(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// Each level indents two more spaces, so depth 2 gives "k:", then "  k:", then "    leaf".
std::string nested_blocks(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += std::string(2 * i, ' ') + "k:\n";
  return text + std::string(2 * depth, ' ') + "leaf\n";
}

TEST(YamlValue, NestingIsBounded) {
  // The bound is inclusive: exactly kYamlMaxDepth sequences parse, and one more is refused.
  EXPECT_TRUE(parse_yaml(nested_sequences(kYamlMaxDepth)).has_value());
  auto deep = parse_yaml(nested_sequences(kYamlMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("nesting"), std::string::npos) << deep.error();
  EXPECT_TRUE(parse_yaml(nested_blocks(kYamlMaxDepth - 1)).has_value());
  EXPECT_FALSE(parse_yaml(nested_blocks(kYamlMaxDepth + 1)).has_value());
  // A million open brackets fail fast without exhausting the stack.
  EXPECT_FALSE(parse_yaml(std::string(1000000, '[')).has_value());
  // An alias may not carry a value past the bound either.
  const std::string half = nested_sequences(kYamlMaxDepth / 2 + 1);
  EXPECT_FALSE(parse_yaml("a: &x " + half + "\nb: " + std::string(kYamlMaxDepth / 2, '[') + "*x" +
                          std::string(kYamlMaxDepth / 2, ']') + "\n")
                   .has_value());
}

TEST(YamlValue, AliasesAreResolved) {
  auto doc = parse_yaml("a: &x [1, two]\nb: *x\nc: &s hi\nd: *s\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // This pointer refers into doc, which must outlive it.
  const auto* b = doc->get("b")->as_sequence();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ(b->at(0).as_number(), 1.0);
  EXPECT_EQ(*b->at(1).as_text(), "two");
  EXPECT_EQ(*doc->get("d")->as_text(), "hi");

  // A redefined anchor refers to its latest node.
  auto redefined = parse_yaml("a: &x 1\nb: &x 2\nc: *x\n");
  ASSERT_TRUE(redefined.has_value());
  EXPECT_EQ(redefined->get("c")->as_number(), 2.0);

  // An alias inside its own anchor's node sees no finished node.
  EXPECT_FALSE(parse_yaml("a: &x [*x]\n").has_value());
}

TEST(YamlValue, AliasBombFailsWithMessage) {
  std::string bomb =
      "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  // Each letter is a list of nine aliases to the one before, so leaves multiply by nine per step:
  // 9 for a, 81 for b, and 9^10, about 3.5 billion, for j.
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  auto doc = parse_yaml(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().find("alias expansion"), std::string::npos) << doc.error();

  // Few nodes but a long text repeated many times is bounded as well.
  std::string wide = "a: &t " + std::string(1 << 20, 'x') + "\nb: [";
  for (int i = 0; i < 200; ++i) wide += i ? ", *t" : "*t";
  wide += "]\n";
  auto big = parse_yaml(wide);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("alias expansion"), std::string::npos) << big.error();
}

TEST(YamlValue, HostileBytesGiveErrorsNotCrashes) {
  // Inputs with a NUL byte pass an explicit length, because construction from a plain C string
  // would stop at the first NUL.
  const std::string inputs[] = {std::string("\xFF\xFE\x00", 3),
                                std::string("a: \x01\n"),
                                std::string("a: \xC3\n"),
                                std::string("\xEF\xBB\xBF"
                                            "a: 1\n"),
                                std::string("a: b\0c\n", 7),
                                std::string(1, '\0'),
                                "&a",
                                "*a",
                                "!<!> x",
                                "? - [\n",
                                "- &x [*x]"};
  // Either outcome is accepted for these inputs; what matters is that parsing returns and that a
  // failure carries a message.
  for (const std::string& text : inputs) {
    auto doc = parse_yaml(text);
    if (!doc) {
      EXPECT_FALSE(doc.error().empty());
    }
  }
  // A leading byte order mark must not become part of the first key, or the lookup of "a" would
  // miss. The literal is split because "\xBFa" would read the a as another hex digit.
  auto bom = parse_yaml(
      "\xEF\xBB\xBF"
      "a: 1\n");
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(bom->get("a")->as_number(), 1.0);
}

}  // namespace
}  // namespace orvel
