#include "urdf.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "file_io.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace orvel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// XML's Char production.
bool is_xml_char(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string_view local_name(const char* name) {
  std::string_view full(name);
  const auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// pugixml matches attribute names whole, so a prefixed "x:name" never matches "name".
std::optional<std::string_view> attribute(const pugi::xml_node& element, const char* name) {
  const pugi::xml_attribute attr = element.attribute(name);
  if (!attr) return std::nullopt;
  return std::string_view(attr.value());
}

pugi::xml_node first_child_element(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

std::optional<double> optional_number(const pugi::xml_node& element, const char* name) {
  const auto text = attribute(element, name);
  if (!text) return std::nullopt;
  return parse_urdf_number(*text);
}

double number_or(const pugi::xml_node& element, const char* name, double fallback) {
  return optional_number(element, name).value_or(fallback);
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
          return "duplicate attribute '" + std::string(*repeated) + "' on element <" + node.name() + ">";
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
      if (is_digit(c)) {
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
      const bool declaration = target.size() >= 3 && equals_ascii_ignore_case(target.substr(0, 3), "xml") &&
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

std::expected<JointSpec, std::string> read_joint(const pugi::xml_node& element) {
  JointSpec joint;
  const auto name = attribute(element, "name");
  if (!name) return std::unexpected(std::string("Joint missing name"));
  joint.name = std::string(*name);
  if (const auto type = attribute(element, "type")) joint.joint_type = std::string(*type);

  const auto link_of = [&](const char* tag) -> std::optional<std::string> {
    const pugi::xml_node node = first_child_element(element, tag);
    if (!node) return std::nullopt;
    const auto link = attribute(node, "link");
    if (!link) return std::nullopt;
    return std::string(*link);
  };
  auto parent = link_of("parent");
  if (!parent) return std::unexpected("Joint " + joint.name + " missing parent link");
  joint.parent = std::move(*parent);
  auto child = link_of("child");
  if (!child) return std::unexpected("Joint " + joint.name + " missing child link");
  joint.child = std::move(*child);

  if (const pugi::xml_node origin = first_child_element(element, "origin")) {
    const Eigen::Vector3d xyz = parse_urdf_triple(attribute(origin, "xyz").value_or("0 0 0"));
    const Eigen::Vector3d rpy = parse_urdf_triple(attribute(origin, "rpy").value_or("0 0 0"));
    joint.origin = origin_transform(xyz, rpy);
  }
  if (const pugi::xml_node axis = first_child_element(element, "axis")) {
    joint.axis = parse_urdf_triple(attribute(axis, "xyz").value_or("1 0 0"));
  }
  if (const pugi::xml_node limit = first_child_element(element, "limit")) {
    JointLimit value;
    value.lower = number_or(limit, "lower", 0.0);
    value.upper = number_or(limit, "upper", 0.0);
    value.effort = optional_number(limit, "effort");
    value.velocity = optional_number(limit, "velocity");
    joint.limit = value;
  }
  if (const pugi::xml_node mimic = first_child_element(element, "mimic")) {
    MimicSpec value;
    value.joint = std::string(attribute(mimic, "joint").value_or(""));
    value.multiplier = number_or(mimic, "multiplier", 1.0);
    value.offset = number_or(mimic, "offset", 0.0);
    joint.mimic = std::move(value);
  }
  return joint;
}

}  // namespace

std::optional<double> parse_urdf_number(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view body = text.substr(i);
  if (body.empty()) return std::nullopt;

  if (!is_digit(body[0]) && body[0] != '.') {
    double value;
    if (equals_ascii_ignore_case(body, "inf") || equals_ascii_ignore_case(body, "infinity")) {
      value = std::numeric_limits<double>::infinity();
    } else if (equals_ascii_ignore_case(body, "nan")) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -value : value;
  }

  // Validate the whole numeral and, on the way, find the decimal magnitude of its
  // first significant digit; from_chars only says "out of range" without a side.
  std::size_t digits = 0;
  bool seen_point = false;
  bool seen_significant = false;
  std::int64_t magnitude = 0;  // the value lies in [10^(magnitude-1), 10^magnitude)
  std::size_t j = 0;
  for (; j < body.size(); ++j) {
    const char c = body[j];
    if (is_digit(c)) {
      ++digits;
      if (!seen_significant) {
        if (c != '0') {
          seen_significant = true;
          if (!seen_point) magnitude = 1;
        } else if (seen_point) {
          --magnitude;
        }
      } else if (!seen_point) {
        ++magnitude;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;

  constexpr std::int64_t kExponentCap = std::int64_t{1} << 50;
  std::int64_t exponent = 0;
  if (j < body.size()) {
    if (body[j] != 'e' && body[j] != 'E') return std::nullopt;
    ++j;
    bool exponent_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
      exponent_negative = body[j] == '-';
      ++j;
    }
    if (j == body.size()) return std::nullopt;
    for (; j < body.size(); ++j) {
      if (!is_digit(body[j])) return std::nullopt;
      if (exponent < kExponentCap) exponent = exponent * 10 + (body[j] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }

  const double sign = negative ? -1.0 : 1.0;
  if (!seen_significant) return sign * 0.0;

  double value = 0.0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value,
                                      std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    const std::int64_t decimal_exponent = magnitude + exponent;
    value = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

Eigen::Vector3d parse_urdf_triple(std::string_view text) {
  double values[3] = {0.0, 0.0, 0.0};
  int pieces = 0;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  const auto finish_piece = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (pieces < 3) values[pieces] = parse_urdf_number(text.substr(start, end - start)).value_or(0.0);
    ++pieces;
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    // An ill-formed sequence is never white space, so it cannot split a piece.
    const Utf8Sequence seq = decode_utf8_front(text.substr(i));
    if (seq.ok && is_unicode_white_space(seq.code_point)) {
      finish_piece(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += seq.length;
    if (pieces >= 3) break;
  }
  finish_piece(text.size());
  if (pieces < 3) return Eigen::Vector3d::Zero();
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

Pose origin_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy) {
  const double sr = std::sin(rpy.x()), cr = std::cos(rpy.x());
  const double sp = std::sin(rpy.y()), cp = std::cos(rpy.y());
  const double sy = std::sin(rpy.z()), cy = std::cos(rpy.z());
  Pose pose = Pose::Identity();
  pose(0, 0) = cy * cp;
  pose(0, 1) = cy * sp * sr - sy * cr;
  pose(0, 2) = cy * sp * cr + sy * sr;
  pose(1, 0) = sy * cp;
  pose(1, 1) = sy * sp * sr + cy * cr;
  pose(1, 2) = sy * sp * cr - cy * sr;
  pose(2, 0) = -sp;
  pose(2, 1) = cp * sr;
  pose(2, 2) = cp * cr;
  pose.block<3, 1>(0, 3) = xyz;
  return pose;
}

std::expected<UrdfRobot, std::string> UrdfRobot::from_str(std::string_view text) {
  // pugixml stops at a NUL byte, which would silently cut the document short.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("XML parse error: NUL character at offset " + std::to_string(nul));
  }
  pugi::xml_document document;
  // parse_doctype keeps a declaration as a node so it can be refused; pugixml never
  // expands entities beyond the five predefined ones and character references.
  // parse_fragment keeps top-level text as nodes, so stray text can be refused too.
  const unsigned flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment;
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(std::string("XML parse error: ") + parsed.description() + " at offset " +
                           std::to_string(parsed.offset));
  }
  if (auto error = well_formedness_error(document)) {
    return std::unexpected("XML parse error: " + *error);
  }
  if (auto error = lexical_error(text)) {
    return std::unexpected("XML parse error: " + *error);
  }

  pugi::xml_node robot_element;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && local_name(node.name()) == "robot") {
      robot_element = node;
      break;
    }
  }
  if (!robot_element) return std::unexpected(std::string("No <robot> element found"));

  UrdfRobot robot;
  robot.name = std::string(attribute(robot_element, "name").value_or("unnamed"));
  for (pugi::xml_node child = robot_element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view tag = local_name(child.name());
    if (tag == "link") {
      const auto name = attribute(child, "name");
      if (!name) return std::unexpected(std::string("Link missing name"));
      robot.links.push_back(LinkSpec{std::string(*name)});
    } else if (tag == "joint") {
      auto joint = read_joint(child);
      if (!joint) return std::unexpected(std::move(joint.error()));
      robot.joints.push_back(std::move(*joint));
    }
  }
  return robot;
}

std::expected<UrdfRobot, std::string> UrdfRobot::from_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected("Failed to read URDF: " + text.error());
  return from_str(*text);
}

std::optional<std::string_view> UrdfRobot::root_link() const {
  std::unordered_set<std::string_view> children;
  children.reserve(joints.size());
  for (const JointSpec& joint : joints) children.insert(joint.child);
  for (const LinkSpec& link : links) {
    if (!children.contains(link.name)) return std::string_view(link.name);
  }
  return std::nullopt;
}

MimicJoints UrdfRobot::parse_mimic_joints() const {
  MimicJoints result;
  for (const JointSpec& joint : joints) {
    if (!joint.mimic) continue;
    result.source_joints.push_back(joint.mimic->joint);
    result.mimic_joints.push_back(joint.name);
    result.multipliers.push_back(joint.mimic->multiplier);
    result.offsets.push_back(joint.mimic->offset);
  }
  result.has_mimic = !result.mimic_joints.empty();
  return result;
}

}  // namespace orvel
