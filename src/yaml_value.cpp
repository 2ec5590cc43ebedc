/*
 * Turns YAML text into a tree of YamlValue nodes and reads typed values back out of it. Builder
 * pulls libyaml events one by one and keeps the open collections on a stack of frames. A finished
 * scalar, collection or alias copy goes through emit, which puts it into the innermost frame or
 * makes it the root. Plain scalars get their type from resolve_plain, and mapping keys are
 * compared by the string that fingerprint makes. Nesting depth and the bytes copied for anchors
 * and aliases are bounded while the tree grows, and failures come back as strings.
 */
#include "yaml_value.hpp"

#include <yaml.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "decimal.hpp"
#include "result.hpp"
#include "text.hpp"

namespace orvel {

// Follows the front item of each Tagged node. A Tagged node without items is returned itself, so
// front() is not called on an empty vector.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->kind == YamlKind::Tagged && !v->items.empty()) v = &v->items.front();
  return *v;
}

// The pointer leads into this tree, so it is good only while the node is neither changed nor
// destroyed. The same holds for as_sequence, as_mapping and get.
const std::string* YamlValue::as_text() const {
  const YamlValue& v = untagged();
  return v.kind == YamlKind::Text ? &v.text : nullptr;
}

std::optional<bool> YamlValue::as_bool() const {
  const YamlValue& v = untagged();
  if (v.kind != YamlKind::Bool) return std::nullopt;
  return v.boolean;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
std::optional<double> YamlValue::as_number() const {
  const YamlValue& v = untagged();
  switch (v.kind) {
    case YamlKind::UInt:
      return static_cast<double>(v.uint);
    case YamlKind::Int:
      return static_cast<double>(v.sint);
    case YamlKind::Float:
      return v.real;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> YamlValue::as_int64() const {
  const YamlValue& v = untagged();
  if (v.kind == YamlKind::Int) return v.sint;
  // The limit is cast to unsigned so that both sides compare as such. 9223372036854775807 passes,
  // and 9223372036854775808 gives nothing instead of wrapping to a negative.
  if (v.kind == YamlKind::UInt &&
      v.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.uint);
  return std::nullopt;
}

const std::vector<YamlValue>* YamlValue::as_sequence() const {
  const YamlValue& v = untagged();
  return v.kind == YamlKind::Sequence ? &v.items : nullptr;
}

const std::vector<YamlEntry>* YamlValue::as_mapping() const {
  const YamlValue& v = untagged();
  return v.kind == YamlKind::Mapping ? &v.entries : nullptr;
}

// Linear search in document order. Keys of another kind are skipped, so get("1") finds a quoted
// "1" but not a plain 1, which is a UInt.
const YamlValue* YamlValue::get(std::string_view key) const {
  const std::vector<YamlEntry>* entries = as_mapping();
  if (entries == nullptr) return nullptr;
  for (const YamlEntry& e : *entries) {
    const std::string* k = e.key.as_text();
    if (k != nullptr && *k == key) return &e.value;
  }
  return nullptr;
}

namespace {

// libyaml expands the !! shorthand before it reports a tag, so the long forms are the ones to
// compare with.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// Copying is deleted because two owners would free the same libyaml buffers twice.
struct ParserOwner {
  yaml_parser_t parser;
  bool initialized;
  ParserOwner() { initialized = yaml_parser_initialize(&parser) != 0; }
  ~ParserOwner() {
    if (initialized) yaml_parser_delete(&parser);
  }
  ParserOwner(const ParserOwner&) = delete;
  ParserOwner& operator=(const ParserOwner&) = delete;
};

// filled is set after a successful parse, so the destructor does not delete an event that libyaml
// never produced.
struct EventOwner {
  yaml_event_t event{};
  bool filled = false;
  ~EventOwner() {
    if (filled) yaml_event_delete(&event);
  }
  EventOwner() = default;
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;
};

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string parser_error(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string msg = p.problem != nullptr ? p.problem : "unknown error";
  // A reader error concerns the raw bytes, so its place is given as a byte offset; other errors
  // carry marks.
  if (p.error == YAML_READER_ERROR) {
    msg += " at byte " + std::to_string(p.problem_offset);
  } else {
    msg += at(p.problem_mark);
    if (p.context != nullptr) msg += std::string(", ") + p.context + at(p.context_mark);
  }
  return msg;
}

// Accumulates digits of the given base; false on overflow past 2^64 - 1.
bool parse_u64(std::string_view digits, unsigned base, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : digits) {
    // No check of the digit itself: callers run all_of with the fitting predicate first.
    unsigned d = is_ascii_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    // Tests before multiplying, since the product could wrap. In base 10 with v =
    // 1844674407370955161, digit 5 still fits and gives 2^64 - 1, while digit 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty is refused so that a lone "+" or "-" does not pass as a number without digits.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes a leading '+' or '-' off s; true when it was '-'.
bool take_sign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

YamlValue make_text(std::string_view s) {
  YamlValue v;
  v.kind = YamlKind::Text;
  v.text = std::string(s);
  return v;
}

// Types a plain scalar by the YAML 1.2 core schema.
YamlValue resolve_plain(std::string_view s) {
  // The order of the tests matters: null and bool words, then prefixed integers, then decimal
  // integers, then floats. What matches none of them stays text.
  YamlValue v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = YamlKind::Bool;
    v.boolean = s.front() == 't' || s.front() == 'T';
    return v;
  }
  // No sign is allowed before the prefix. "0o17" gives 15 and "0x1F" gives 31; bad digits or more
  // than 64 bits leave the scalar as text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const std::string_view digits = s.substr(2);
    const bool octal = s[1] == 'o';
    if (all_of(digits, octal ? is_octal : is_hex)) {
      if (parse_u64(digits, octal ? 8 : 16, v.uint)) {
        v.kind = YamlKind::UInt;
        return v;
      }
    }
    return make_text(s);
  }
  std::string_view body = s;
  const bool negative = take_sign(body);
  std::uint64_t magnitude = 0;
  if (all_of(body, is_ascii_digit) && parse_u64(body, 10, magnitude)) {
    // "-0" becomes UInt 0, which keeps Int for negative values and makes -0 and 0 the same key.
    if (!negative || magnitude == 0) {
      v.kind = YamlKind::UInt;
      v.uint = magnitude;
      return v;
    }
    // The magnitude 2^63 is allowed because it is exactly the lowest int64. The negation is done
    // in unsigned arithmetic, where it wraps without overflow.
    if (magnitude <= std::uint64_t{1} << 63) {
      v.kind = YamlKind::Int;
      v.sint = static_cast<std::int64_t>(0 - magnitude);
      return v;
    }
  }
  // Takes s with its sign, not body. Integers too large for 64 bits also arrive here.
  if (const std::optional<double> real = parse_decimal(s, DecimalWords::kDotted)) {
    v.kind = YamlKind::Float;
    v.real = *real;
    return v;
  }
  return make_text(s);
}

// A canonical text per value, so that equal keys have equal fingerprints.
void fingerprint(const YamlValue& v, std::string& out) {
  // Each kind starts with its own mark, and numbers end in ';', so neighbouring parts cannot run
  // together. Plain 1 gives "u1;" and quoted "1" gives "s1:1", so both may be keys of one mapping.
  switch (v.kind) {
    case YamlKind::Null:
      out += 'n';
      break;
    case YamlKind::Bool:
      out += v.boolean ? "b1" : "b0";
      break;
    case YamlKind::UInt:
      out += 'u' + std::to_string(v.uint) + ';';
      break;
    case YamlKind::Int:
      out += 'i' + std::to_string(v.sint) + ';';
      break;
    case YamlKind::Float:
      // All NaNs share one bit pattern here, so two NaN keys count as duplicates. Other floats are
      // compared by their bits.
      out += 'f' +
             std::to_string(std::isnan(v.real) ? 0x7ff8000000000000ULL
                                               : std::bit_cast<std::uint64_t>(v.real)) +
             ';';
      break;
    case YamlKind::Text:
      // The length in front keeps text from imitating structure: "ab" gives "s2:ab".
      out += 's' + std::to_string(v.text.size()) + ':' + v.text;
      break;
    case YamlKind::Tagged:
      // Keys are compared under their tags, as every lookup sees them.
      for (const YamlValue& item : v.items) fingerprint(item, out);
      break;
    case YamlKind::Sequence:
      out += '[';
      for (const YamlValue& item : v.items) fingerprint(item, out);
      out += ']';
      break;
    case YamlKind::Mapping:
      out += '{';
      for (const YamlEntry& e : v.entries) {
        fingerprint(e.key, out);
        fingerprint(e.value, out);
      }
      out += '}';
      break;
  }
}

// A value with what it costs to hold (for the expansion bound) and how many
// collection levels it spans.
struct Built {
  YamlValue value;
  std::size_t cost = 0;
  std::size_t height = 0;
};

// A collection whose end event has not come yet. The tag and anchor are kept as copies, because
// the start event is freed long before they are used.
struct Frame {
  YamlValue value;
  std::string tag;
  std::string anchor;
  std::size_t cost = sizeof(YamlValue);
  std::size_t height = 1;
  // Set while a mapping has its key and waits for the value.
  std::optional<YamlValue> pending_key;
  std::unordered_set<std::string> keys;
};

class Builder {
 public:
  [[nodiscard]] std::expected<YamlValue, std::string> run(std::string_view text) {
    ParserOwner owner;
    if (!owner.initialized) return std::unexpected(std::string("out of memory"));
    yaml_parser_set_input_string(&owner.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    return and_then(read_events(owner.parser), [this]() -> std::expected<YamlValue, std::string> {
      // read_events succeeds only with a root set. Moving it out, and never resetting the
      // counters, makes a Builder good for one run.
      return std::move(*root_);
    });
  }

 private:
  // Builds the tree from every event up to the end of the stream.
  [[nodiscard]] std::expected<void, std::string> read_events(yaml_parser_t& parser) {
    for (;;) {
      // Declared inside the loop so that each event is freed before the next one is parsed.
      EventOwner ev;
      if (!yaml_parser_parse(&parser, &ev.event)) return std::unexpected(parser_error(parser));
      ev.filled = true;
      if (ev.event.type == YAML_STREAM_END_EVENT) {
        if (documents_ == 0 || !root_) return std::unexpected(std::string("no document"));
        return {};
      }
      if (auto handled = handle(ev.event); !handled) return handled;
    }
  }

  [[nodiscard]] std::expected<void, std::string> handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return std::unexpected("more than one document" + at(e.start_mark));
        return {};
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // With 128 collections open, the next one is refused. This also limits how deep
        // fingerprint recurses.
        if (frames_.size() + 1 > kYamlMaxDepth)
          return std::unexpected("nesting deeper than " + std::to_string(kYamlMaxDepth) +
                                 " levels" + at(e.start_mark));
        Frame f;
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        f.value.kind = seq ? YamlKind::Sequence : YamlKind::Mapping;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor =
            seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        if (tag != nullptr) {
          std::string_view t = reinterpret_cast<const char*>(tag);
          // A tag that only repeats the natural kind is dropped; !!map on a sequence, for example,
          // is kept as a wrapper.
          if (t != "!" && t != (seq ? kSeqTag : kMapTag)) f.tag = std::string(t);
        }
        if (anchor != nullptr) f.anchor = reinterpret_cast<const char*>(anchor);
        frames_.push_back(std::move(f));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame must be popped before finish, so that emit sees the parent as the innermost
        // frame.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Built b{std::move(f.value), f.cost, f.height};
        wrap_tag(b, std::move(f.tag));
        return finish(std::move(b), f.anchor, e.start_mark);
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        // "!" and !!str make a text of any scalar; other tags are kept and looked through.
        const bool text_tag = tag == "!" || tag == kStrTag;
        Built b;
        b.value = text_tag || s.style != YAML_PLAIN_SCALAR_STYLE ? make_text(value)
                                                                 : resolve_plain(value);
        b.cost = sizeof(YamlValue) + b.value.text.size();
        if (!tag.empty() && !text_tag) wrap_tag(b, std::string(tag));
        std::string anchor = s.anchor != nullptr ? reinterpret_cast<const char*>(s.anchor) : "";
        return finish(std::move(b), anchor, e.start_mark);
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        // Anchors are recorded once their value is complete, so a collection cannot contain
        // itself: in "&a [*a]" the alias is unknown unless an earlier value used the name.
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          return std::unexpected("unknown anchor '" + name + "'" + at(e.start_mark));
        const Built& target = it->second;
        // With 126 collections open, a target of height 3 would reach level 129 and is refused.
        if (frames_.size() + target.height > kYamlMaxDepth)
          return std::unexpected("nesting deeper than " + std::to_string(kYamlMaxDepth) +
                                 " levels through alias '" + name + "'" + at(e.start_mark));
        // Charged before the copy is made, so an oversized expansion fails without using the
        // memory.
        return and_then(charge(target.cost, e.start_mark), [&] {
          return emit(Built{target.value, target.cost, target.height}, e.start_mark);
        });
      }
      default:
        return {};
    }
  }

  static void wrap_tag(Built& b, std::string tag) {
    if (tag.empty()) return;
    YamlValue wrapper;
    wrapper.kind = YamlKind::Tagged;
    wrapper.text = std::move(tag);
    // The wrapper adds to the cost but not to the height, so tags do not count as nesting.
    b.cost += sizeof(YamlValue) + wrapper.text.size();
    wrapper.items.push_back(std::move(b.value));
    b.value = std::move(wrapper);
  }

  [[nodiscard]] std::expected<void, std::string> charge(std::size_t cost, const yaml_mark_t& mark) {
    // expanded_ never passes the limit, so the subtraction cannot wrap, whereas adding cost to
    // expanded_ could.
    if (cost > kYamlMaxAliasExpansion - expanded_)
      return std::unexpected("alias expansion exceeds " + std::to_string(kYamlMaxAliasExpansion) +
                             " bytes" + at(mark));
    expanded_ += cost;
    return {};
  }

  // Records an anchor (its copy counts against the expansion bound) and hands the value on.
  [[nodiscard]] std::expected<void, std::string> finish(Built b, const std::string& anchor,
                                                        const yaml_mark_t& mark) {
    if (anchor.empty()) return emit(std::move(b), mark);
    return and_then(charge(b.cost, mark), [&] {
      // The copy must be stored before b is moved on. A repeated anchor name replaces the earlier
      // one for later aliases.
      anchors_.insert_or_assign(anchor, Built{b.value, b.cost, b.height});
      return emit(std::move(b), mark);
    });
  }

  [[nodiscard]] std::expected<void, std::string> emit(Built b, const yaml_mark_t& mark) {
    if (frames_.empty()) {
      root_ = std::move(b.value);
      return {};
    }
    Frame& f = frames_.back();
    // Costs add up through the parents, so an anchor over many aliases is charged at its expanded
    // size.
    f.cost += b.cost;
    f.height = std::max(f.height, b.height + 1);
    if (f.value.kind == YamlKind::Sequence) {
      f.value.items.push_back(std::move(b.value));
      return {};
    }
    if (!f.pending_key) {
      std::string print;
      fingerprint(b.value, print);
      // Checked when the key arrives, before its value is read. The set belongs to one frame, so
      // nested mappings may reuse a key.
      if (!f.keys.insert(std::move(print)).second) {
        const std::string* text = b.value.as_text();
        return std::unexpected("duplicate key" +
                               (text != nullptr ? " \"" + *text + "\"" : std::string()) + at(mark));
      }
      f.pending_key = std::move(b.value);
      return {};
    }
    f.value.entries.push_back(YamlEntry{std::move(*f.pending_key), std::move(b.value)});
    // Moving from the optional leaves it engaged. Without the reset the next key would be taken
    // for a value.
    f.pending_key.reset();
    return {};
  }

  std::vector<Frame> frames_;
  std::unordered_map<std::string, Built> anchors_;
  std::optional<YamlValue> root_;
  std::size_t expanded_ = 0;
  std::size_t documents_ = 0;
};

}  // namespace

std::expected<YamlValue, std::string> parse_yaml(std::string_view text) {
  return Builder().run(text);
}

}  // namespace orvel
