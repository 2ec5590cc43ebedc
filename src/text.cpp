/*
 * Lowers UTF-8 text by decoding it to code points, mapping each one and encoding the result, and
 * offers two small character tests beside that. Decoding the whole text first lets the sigma rule
 * look at neighbours in both directions. Undecodable bytes travel through the same vector under
 * values no code point can have.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "utf8.hpp"

namespace orvel {

namespace {

// Code points from first to last, stride apart, that lower by adding delta. With first 0x100 and
// stride 2, 0x101 is not part of the run and stays as it is.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

// A replacement stored as text, so one code point can become several.
struct LowerSpecial {
  char32_t code_point;
  const char* utf8;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_lower_table.inc"

// Bytes that do not decode are carried through as themselves, above the code point range.
constexpr char32_t kRawByteBase = 0x110000;

// Needs ranges sorted by first and not overlapping. upper_bound finds the first range starting
// after cp, so only the range before it can contain cp.
bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }

char32_t lower_single(char32_t cp) {
  const std::span<const LowerRun> runs(kLowerRuns);
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == runs.begin()) return cp;
  const LowerRun& run = *std::prev(it);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return cp;
  // The sum is signed because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence seq = decode_utf8_front(text);
    if (seq.ok) {
      out.push_back(seq.code_point);
    } else {
      for (std::size_t k = 0; k < seq.length; ++k) {
        // Byte 0xFF becomes 0x1100FF, and encode subtracts the base to get it back. Without the
        // unsigned cast, a negative char would land below the base.
        out.push_back(kRawByteBase + static_cast<unsigned char>(text[k]));
      }
    }
    text.remove_prefix(seq.length);
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp >= kRawByteBase) {
    out += static_cast<char>(cp - kRawByteBase);
  } else {
    append_utf8(cp, out);
  }
}

// Capital sigma lowers to the final form when a cased letter precedes it and
// none follows, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  // The end of the text counts as no cased letter following.
  return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::vector<char32_t> cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // Handled before the tables because its result depends on position, not on the code point
    // alone.
    if (cp == 0x3A3) {
      encode(is_final_sigma(cps, i) ? 0x3C2 : 0x3C3, out);
      continue;
    }
    const auto special = std::find_if(std::begin(kLowerSpecials), std::end(kLowerSpecials),
                                      [cp](const LowerSpecial& s) { return s.code_point == cp; });
    if (special != std::end(kLowerSpecials)) {
      out += special->utf8;
      continue;
    }
    // Raw bytes skip the mapping so that they come out unchanged.
    encode(cp >= kRawByteBase ? cp : lower_single(cp), out);
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Only text is lowered, so a capital in lower_word can never match. Bytes outside ASCII must be
// identical.
bool equals_ascii_ignore_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

}  // namespace orvel
