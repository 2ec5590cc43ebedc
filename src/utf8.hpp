// UTF-8 decoding and encoding, shared by the file reader, the XML checks, the URDF
// reader and the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// The sequence at the front of a non-empty text. A well-formed one gives its code
// point; an ill-formed one spans its maximal valid prefix (at least one byte), so
// that each becomes one replacement character.
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
  bool ok;
};
Utf8Sequence decode_utf8_front(std::string_view text);

// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(char32_t code_point, std::string& out);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvel
