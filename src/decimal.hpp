// One reader of decimal numbers for the URDF and YAML readers: an optional sign, a
// numeral of digits holding at most one point, an optional exponent, and the words
// for infinity and not-a-number that the caller's format spells.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel {

// Which words stand for infinity and not-a-number besides the numerals.
enum class DecimalWords : std::uint8_t {
  kAnyCase,  // "inf", "infinity" and "nan" in any letter case, each after an optional sign
  kDotted,   // ".inf", ".Inf", ".INF" after an optional sign; ".nan", ".NaN", ".NAN" unsigned
};

// The double nearest to the whole text (ties to even; overflow gives infinity and
// underflow zero, each keeping the sign), or none when the text does not match as a
// whole: no white space, hexadecimal form, digit separators or trailing characters.
std::optional<double> parse_decimal(std::string_view text, DecimalWords words);

}  // namespace orvel
