// The retargeting configuration: the record, its validation, the YAML loader,
// the URDF search, the dummy free joints and the build of a retargeter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "constants.hpp"
#include "seq_retarget.hpp"
#include "urdf.hpp"

namespace orvel {

struct RetargetingConfig {
  RetargetingType type = RetargetingType::Vector;
  std::string urdf_path;
  bool add_dummy_free_joint = kDefaultAddDummyFreeJoint;
  std::optional<std::vector<std::uint64_t>> target_link_human_indices;
  std::optional<std::string> wrist_link_name;
  std::optional<std::vector<std::string>> target_link_names;
  std::optional<std::vector<std::string>> target_joint_names;
  std::optional<std::vector<std::string>> target_origin_link_names;
  std::optional<std::vector<std::string>> target_task_link_names;
  std::optional<std::vector<std::string>> finger_tip_link_names;
  double scaling_factor = kDefaultScalingFactor;
  double normal_delta = kDefaultNormalDelta;
  double huber_delta = kDefaultHuberDelta;
  double project_dist = kDefaultProjectDist;
  double escape_dist = kDefaultEscapeDist;
  bool has_joint_limits = kDefaultHasJointLimits;
  bool ignore_mimic_joint = kDefaultIgnoreMimicJoint;
  double low_pass_alpha = kDefaultLowPassAlpha;
  std::filesystem::path urdf_dir;

  // The first failing rule's message, or nothing.
  [[nodiscard]] std::expected<void, std::string> validate() const;

  // Reads, parses and validates a YAML configuration file; urdf_dir is the file's directory.
  [[nodiscard]] static std::expected<RetargetingConfig, std::string> load_from_file(
      const std::filesystem::path& path);
  [[nodiscard]] static std::expected<RetargetingConfig, std::string> load_from_path(
      const std::filesystem::path& path);

  // An existing path for urdf_path, searched under urdf_dir, its assets folders and the cwd.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_urdf_path() const;

  // Consumes the configuration and builds a ready retargeter, or returns a message.
  // Broken preconditions (unknown joints or links, finger count) abort.
  [[nodiscard]] static std::expected<SeqRetargeting, std::string> build(RetargetingConfig config);
};

// Puts six dummy free joints (x, y, z translation, x, y, z rotation) above the root link.
void add_dummy_free_joints(UrdfRobot& robot);

}  // namespace orvel
