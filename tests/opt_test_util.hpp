// Shared helpers of the optimizer and retargeter tests: loading fixture robots and
// installing the mimic adaptor the way a build does.
#pragma once

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kinematics_adaptor.hpp"
#include "optimizer.hpp"
#include "robot_wrapper.hpp"
#include "urdf.hpp"

namespace orvel::test {

inline std::string fixture(const std::string& name) { return std::string(ORVEL_FIXTURES) + "/" + name; }

inline RobotWrapper robot_from_file(const std::string& path) {
  auto urdf = UrdfRobot::from_file(path);
  if (!urdf) throw std::runtime_error(urdf.error());
  auto robot = RobotWrapper::create(std::move(*urdf));
  if (!robot) throw std::runtime_error(robot.error());
  return std::move(*robot);
}

inline RobotWrapper robot_from_text(std::string_view text) {
  auto urdf = UrdfRobot::from_str(text);
  if (!urdf) throw std::runtime_error(urdf.error());
  auto robot = RobotWrapper::create(std::move(*urdf));
  if (!robot) throw std::runtime_error(robot.error());
  return std::move(*robot);
}

inline std::uint64_t position_in(std::span<const std::string> names, const std::string& name) {
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) throw std::runtime_error("no " + name);
  return static_cast<std::uint64_t>(found - names.begin());
}

// The adaptor of every mimic element, every source among the optimised joints.
inline void install_mimic_adaptor(Optimizer& optimizer) {
  const MimicJoints mimic = optimizer.data.robot.robot().parse_mimic_joints();
  if (!mimic.has_mimic) return;
  const std::vector<std::string> dof = optimizer.dof_joint_names();
  const std::vector<std::string>& targets = optimizer.data.target_joint_names;
  std::vector<std::uint64_t> target_indices, source_indices, mimic_indices, source_positions;
  for (const auto& name : targets) target_indices.push_back(position_in(dof, name));
  for (const auto& name : mimic.source_joints) source_indices.push_back(position_in(dof, name));
  for (const auto& name : mimic.mimic_joints) mimic_indices.push_back(position_in(dof, name));
  for (const auto& name : mimic.source_joints) source_positions.push_back(position_in(targets, name));
  optimizer.set_adaptor(MimicJointKinematicAdaptor::from_indices(
      std::move(target_indices), std::move(source_indices), std::move(mimic_indices),
      std::move(source_positions), mimic.multipliers, mimic.offsets));
}

// The robot's limit pairs of the optimised joints, in variable order.
inline std::vector<JointLimitPair> variable_limits(const Optimizer& optimizer) {
  std::vector<JointLimitPair> limits;
  for (std::uint64_t position : optimizer.idx_pin2target()) {
    limits.push_back(optimizer.data.robot.joint_limits()[position]);
  }
  return limits;
}

}  // namespace orvel::test
