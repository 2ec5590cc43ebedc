#include "xml_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.hpp"
#include "utf8.hpp"

namespace orvel {

namespace {

// XML's Char production.
bool is_xml_char(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// pugixml is lenient where XML is not: it keeps repeated attributes, several
// top-level elements and stray top-level text. These are refused here, with one
// iterative walk so that deep nesting cannot exhaust the stack.
std::optional<std::string> well_formedness_error(const pugi::xml_document& document) {
  int top_level_elements = 0;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    switch (node.type()) {
      case pugi::node_doctype:
        return "document type declarations are not accepted";
      case pugi::node_element:
        ++top_level_elements;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return "text outside the document element";
      default:
        break;
    }
  }
  if (top_level_elements == 0) return "no document element";
  if (top_level_elements > 1) return "more than one document element";

  std::vector<std::string_view> names;
  pugi::xml_node node = document.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      pugi::xml_attribute first = node.first_attribute();
      if (first && first.next_attribute()) {
        names.clear();
        for (pugi::xml_attribute attr = first; attr; attr = attr.next_attribute()) {
          names.emplace_back(attr.name());
        }
        std::sort(names.begin(), names.end());
        const auto repeated = std::adjacent_find(names.begin(), names.end());
        if (repeated != names.end()) {
          return "duplicate attribute '" + std::string(*repeated) + "' on element <" + node.name() +
                 ">";
        }
      }
    }
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return std::nullopt;
}

// Whether text[i] (a '&') starts a reference XML allows without a DTD: one of the five
// predefined entities, or a character reference to a Char. Reads only the reference's
// own characters, so that a run of '&' costs linear time.
bool is_valid_reference(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  const auto ends_here = [&] { return j < text.size() && text[j] == ';'; };
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && text[j] == 'x';
    if (hex) ++j;
    const std::size_t first = j;
    std::uint32_t cp = 0;
    for (; j < text.size(); ++j) {
      const char c = ascii_lower(text[j]);
      std::uint32_t digit;
      if (is_ascii_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        break;
      }
      cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + digit, 0x110000);
    }
    return j > first && ends_here() && is_xml_char(cp);
  }
  const std::size_t first = j;
  while (j < text.size() && ascii_lower(text[j]) >= 'a' && ascii_lower(text[j]) <= 'z') ++j;
  const std::string_view name = text.substr(first, j - first);
  return ends_here() &&
         (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot");
}

// pugixml also accepts text that XML forbids and that leaves no trace in the tree:
// ill-formed UTF-8, characters outside XML's Char set, references that no DTD defines
// or that are malformed, '<' in an attribute value, "--" inside a comment, "]]>" in
// text and an XML declaration that does not open the document. Linear in the text.
std::optional<std::string> lexical_error(std::string_view text) {
  const auto at = [](std::size_t offset) { return " at offset " + std::to_string(offset); };
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8_front(text.substr(i));
    if (!seq.ok) return "invalid UTF-8" + at(i);
    if (!is_xml_char(seq.code_point)) return "character not allowed in XML" + at(i);
    i += seq.length;
  }
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      const std::size_t end = text.find("--", i + 4);
      if (end == std::string_view::npos || end + 2 >= text.size() || text[end + 2] != '>') {
        return "'--' inside a comment" + at(i);
      }
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) return "unclosed CDATA section" + at(i);
      i = end + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return "unclosed processing instruction" + at(i);
      const std::string_view target = text.substr(i + 2, std::min<std::size_t>(4, end - i - 2));
      const bool declaration = target.size() >= 3 &&
                               equals_ascii_ignore_case(target.substr(0, 3), "xml") &&
                               (target.size() == 3 || target[3] == ' ' || target[3] == '\t' ||
                                target[3] == '\n' || target[3] == '\r');
      if (declaration && i != start) return "XML declaration not at the start" + at(i);
      i = end + 2;
    } else if (rest.starts_with("<")) {
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) {
            quote = 0;
          } else if (c == '<') {
            return "'<' in an attribute value" + at(j);
          } else if (c == '&' && !is_valid_reference(text, j)) {
            return "undefined or malformed reference" + at(j);
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      i = j + 1;
    } else if (rest.starts_with("&")) {
      if (!is_valid_reference(text, i)) return "undefined or malformed reference" + at(i);
      ++i;
    } else if (rest.starts_with("]]>")) {
      return "']]>' in text" + at(i);
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> load_strict_xml(std::string_view text,
                                                 pugi::xml_document& document) {
  // pugixml stops at a NUL byte, which would silently cut the document short.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL character at offset " + std::to_string(nul));
  }
  // parse_doctype keeps a declaration as a node so it can be refused; pugixml never
  // expands entities beyond the five predefined ones and character references.
  // parse_fragment keeps top-level text as nodes, so stray text can be refused too.
  const unsigned flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment;
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(std::string(parsed.description()) + " at offset " +
                           std::to_string(parsed.offset));
  }
  if (auto error = well_formedness_error(document)) return std::unexpected(std::move(*error));
  if (auto error = lexical_error(text)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace orvel
