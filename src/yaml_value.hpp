// A typed YAML value tree over libyaml's event parser: exactly one document,
// scalars typed by the YAML 1.2 core schema, tags kept but looked through by
// the accessors, repeated keys, deep nesting and alias bombs refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

enum class YamlKind : std::uint8_t {
  Null,
  Bool,
  UInt,
  Int,
  Float,
  Text,
  Sequence,
  Mapping,
  Tagged
};

struct YamlEntry;

struct YamlValue {
  YamlKind kind = YamlKind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;          // UInt: a non-negative integer
  std::int64_t sint = 0;           // Int: a negative integer
  double real = 0.0;               // Float
  std::string text;                // Text: the scalar; Tagged: the tag
  std::vector<YamlValue> items;    // Sequence: the items; Tagged: the one tagged value
  std::vector<YamlEntry> entries;  // Mapping: key/value pairs in document order

  // The value under any tags.
  const YamlValue& untagged() const;

  // Accessors look through tags; they give nothing for another kind.
  bool is_null() const { return untagged().kind == YamlKind::Null; }
  const std::string* as_text() const;
  std::optional<bool> as_bool() const;
  // A float as is, an integer converted to the nearest double.
  std::optional<double> as_number() const;
  // An integer from -2^63 to 2^63 - 1.
  std::optional<std::int64_t> as_int64() const;
  const std::vector<YamlValue>* as_sequence() const;
  const std::vector<YamlEntry>* as_mapping() const;

  // The value of the entry whose key is the text key; nothing when this is no
  // mapping or has no such entry.
  const YamlValue* get(std::string_view key) const;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
};

// Collections may nest this deep (counting alias targets where they are used).
inline constexpr std::size_t kYamlMaxDepth = 128;
// Bound on the bytes (nodes and texts) that alias expansion may copy.
inline constexpr std::size_t kYamlMaxAliasExpansion = std::size_t{64} << 20;

// Parses text holding exactly one document, or returns the reader's error text.
[[nodiscard]] std::expected<YamlValue, std::string> parse_yaml(std::string_view text);

}  // namespace orvel
