// URDF reader: the fixed subset of a URDF document (robot name, links, joints with
// type, parent, child, origin, axis, limit and mimic) in document order.
#pragma once

#include <Eigen/Core>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// A homogeneous transform, column-major, last row 0 0 0 1.
using Pose = Eigen::Matrix4d;

// The values of a <limit> element.
struct JointLimit {
  double lower = 0.0;
  double upper = 0.0;
  std::optional<double> effort;
  std::optional<double> velocity;
};

// The values of a <mimic> element: value = multiplier * source + offset.
struct MimicSpec {
  std::string joint;
  double multiplier = 1.0;
  double offset = 0.0;
};

// One link: only its name is read.
struct LinkSpec {
  std::string name;
};

// One joint; origin is parent_T_joint, axis as written (never normalised).
struct JointSpec {
  std::string name;
  std::string joint_type = "fixed";
  std::string parent;
  std::string child;
  Pose origin = Pose::Identity();
  Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.0, 0.0);
  std::optional<JointLimit> limit;
  std::optional<MimicSpec> mimic;
};

// The mimic relations, one entry per joint with a mimic element, in joint order.
struct MimicJoints {
  std::vector<std::string> source_joints;
  std::vector<std::string> mimic_joints;
  std::vector<double> multipliers;
  std::vector<double> offsets;
  bool has_mimic = false;
};

// A robot description: links and joints in document order, repeats included.
struct UrdfRobot {
  std::string name;
  std::vector<LinkSpec> links;
  std::vector<JointSpec> joints;

  // Reads a whole URDF document, or returns the reader's message.
  [[nodiscard]] static std::expected<UrdfRobot, std::string> from_str(std::string_view text);
  // Reads the file whole as UTF-8 and hands it to from_str.
  [[nodiscard]] static std::expected<UrdfRobot, std::string> from_file(
      const std::filesystem::path& path);
  // The first link that is no joint's child; a view into links, valid while unchanged.
  std::optional<std::string_view> root_link() const;
  // The mimic relations of every joint that carries a mimic element.
  MimicJoints parse_mimic_joints() const;
};

// The number triple rule: split on Unicode White_Space, first three pieces,
// (0, 0, 0) with fewer than three; each piece is a decimal with the words inf,
// infinity and nan in any case (parse_decimal), an unparsable piece 0.0.
Eigen::Vector3d parse_urdf_triple(std::string_view text);

// parent_T_joint from xyz and rpy (R = Rz(yaw) * Ry(pitch) * Rx(roll)).
Pose origin_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy);

}  // namespace orvel
