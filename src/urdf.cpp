/*
 * Turns URDF text into a UrdfRobot and derives its root link and mimic relations. Text goes
 * through load_strict_xml into a pugixml document, which read_robot walks once, handing each joint
 * element to read_joint. A missing link or joint name, parent or child stops the read with a
 * message, while absent or unparsable numbers fall back to a default or stay empty. The string
 * views passed between the helpers point into a document that lives only inside from_str, so the
 * names kept are copied into the robot.
 */
#include "urdf.hpp"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "decimal.hpp"
#include "file_io.hpp"
#include "result.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "xml_check.hpp"

namespace orvel {

namespace {

// Drops a namespace prefix by cutting after the first colon: "x:link" gives "link", and "a:b:c"
// gives "b:c". The result views the caller's characters.
std::string_view local_name(const char* name) {
  std::string_view full(name);
  const auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// pugixml matches attribute names whole, so a prefixed "x:name" never matches "name".
std::optional<std::string_view> attribute(const pugi::xml_node& element, const char* name) {
  const pugi::xml_attribute attr = element.attribute(name);
  // Only an absent attribute gives nullopt; a present but empty one gives an empty view, so
  // callers do not apply their default to it.
  if (!attr) return std::nullopt;
  return std::string_view(attr.value());
}

// Looks at direct children only and takes the first match, so later repeats are ignored. Without a
// match it returns a null node, which tests false in the callers' conditions.
pugi::xml_node first_child_element(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

// Absent and unparsable values both come back empty, so number_or gives its fallback for either.
std::optional<double> optional_number(const pugi::xml_node& element, const char* name) {
  const auto text = attribute(element, name);
  if (!text) return std::nullopt;
  return parse_decimal(*text, DecimalWords::kAnyCase);
}

double number_or(const pugi::xml_node& element, const char* name, double fallback) {
  return optional_number(element, name).value_or(fallback);
}

// Reads one joint element onto the end of joints, or returns the first fault.
[[nodiscard]] std::expected<void, std::string> read_joint(const pugi::xml_node& element,
                                                          std::vector<JointSpec>& joints) {
  JointSpec joint;
  const auto name = attribute(element, "name");
  if (!name) return std::unexpected(std::string("Joint missing name"));
  joint.name = std::string(*name);
  if (const auto type = attribute(element, "type")) joint.joint_type = std::string(*type);

  // A missing element and a missing link attribute end in the same nullopt, and so in the same
  // message.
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
  // The default applies only when xyz is absent. An xyz with fewer than three pieces, such as "0
  // 1", gives the zero vector instead.
  if (const pugi::xml_node axis = first_child_element(element, "axis")) {
    joint.axis = parse_urdf_triple(attribute(axis, "xyz").value_or("1 0 0"));
  }
  // A limit element without bounds yields the pair 0, 0, whereas a joint without the element keeps
  // limit empty; the two stay distinguishable.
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
  // Appended only once everything has been read, so a failed joint leaves the vector as it was.
  joints.push_back(std::move(joint));
  return {};
}

// Reads the robot element's name, links and joints into robot; the first fault in
// document order stops the read.
[[nodiscard]] std::expected<void, std::string> read_robot(const pugi::xml_document& document,
                                                          UrdfRobot& robot) {
  pugi::xml_node robot_element;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && local_name(node.name()) == "robot") {
      robot_element = node;
      break;
    }
  }
  if (!robot_element) return std::unexpected(std::string("No <robot> element found"));

  robot.name = std::string(attribute(robot_element, "name").value_or("unnamed"));
  // Only direct children of the robot element count, and tags other than link and joint are
  // skipped. On a fault, robot keeps what was read so far; from_str then returns the error instead
  // of it.
  for (pugi::xml_node child = robot_element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view tag = local_name(child.name());
    if (tag == "link") {
      const auto name = attribute(child, "name");
      if (!name) return std::unexpected(std::string("Link missing name"));
      robot.links.push_back(LinkSpec{std::string(*name)});
    } else if (tag == "joint") {
      if (auto read = read_joint(child, robot.joints); !read) return read;
    }
  }
  return {};
}

}  // namespace

Eigen::Vector3d parse_urdf_triple(std::string_view text) {
  double values[3] = {0.0, 0.0, 0.0};
  int pieces = 0;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  // Closes the piece that began at start, if one is open. Resetting start makes a second call
  // harmless, which the call after the loop relies on when the text ends in white space or the
  // loop broke early.
  const auto finish_piece = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (pieces < 3) {
      values[pieces] =
          parse_decimal(text.substr(start, end - start), DecimalWords::kAnyCase).value_or(0.0);
    }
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
    // For "1 2 3 4" the space after 3 completes the third piece and ends the scan, so the 4 is
    // never read. "1 x 3" gives (1, 0, 3), while "1 2" gives all zeros.
    if (pieces >= 3) break;
  }
  finish_piece(text.size());
  if (pieces < 3) return Eigen::Vector3d::Zero();
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

// Angles are in radians, as std::sin and std::cos take them. With only a yaw of pi/2, cy is about
// 0 and sy is 1, so the first column is about (0, 1, 0): the joint's x axis points along the
// parent's y.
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
  pugi::xml_document document;
  UrdfRobot robot;
  // The steps share document and robot by reference, so robot may be moved out only after
  // read_robot has filled it. The prefix marks XML faults only; messages from read_robot pass
  // unchanged.
  return and_then(
      transform_error(load_strict_xml(text, document),
                      [](std::string error) { return "XML parse error: " + error; }),
      [&] { return read_robot(document, robot); },
      [&]() -> std::expected<UrdfRobot, std::string> { return std::move(robot); });
}

std::expected<UrdfRobot, std::string> UrdfRobot::from_file(const std::filesystem::path& path) {
  return and_then(
      transform_error(read_utf8_file(path),
                      [](std::string error) { return "Failed to read URDF: " + error; }),
      [](const std::string& text) { return from_str(text); });
}

std::optional<std::string_view> UrdfRobot::root_link() const {
  // The set holds views into the joints' child strings, which stay put for the length of this
  // const call.
  std::unordered_set<std::string_view> children;
  children.reserve(joints.size());
  for (const JointSpec& joint : joints) children.insert(joint.child);
  for (const LinkSpec& link : links) {
    // With several parentless links the first in document order wins. If there are no links, or
    // each is some joint's child, as in a closed loop, the result is empty.
    if (!children.contains(link.name)) return std::string_view(link.name);
  }
  return std::nullopt;
}

// The four vectors are parallel: index k describes the same joint in each, so they must be
// appended to together. Source names are copied as written, without checking that such a joint
// exists.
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
