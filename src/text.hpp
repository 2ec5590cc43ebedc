// Text over UTF-8 beyond decoding: the full Unicode lowercase mapping, the Unicode
// White_Space property, ASCII digits and an ASCII comparison without letter case.
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The text lowered by the full Unicode lowercase mapping (as Python's str.lower,
// final sigma included); bytes that are not UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// True for the ASCII digits '0' to '9'.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The byte with an ASCII capital letter lowered; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text equals the lower-case word with ASCII letters compared without case.
bool equals_ascii_ignore_case(std::string_view text, std::string_view lower_word);

}  // namespace orvel
