// A strict XML parse: pugixml reads the document, and the checks here refuse what XML
// forbids but pugixml lets through (a NUL byte, a document type declaration, repeated
// attributes, several document elements, stray top-level text, ill-formed UTF-8,
// characters outside Char, undefined references, '<' in attribute values, "--" in
// comments, "]]>" in text and a late XML declaration).
#pragma once

#include <expected>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace orvel {

// Parses the whole text into document, or returns the first fault's description.
[[nodiscard]] std::expected<void, std::string> load_strict_xml(std::string_view text,
                                                               pugi::xml_document& document);

}  // namespace orvel
