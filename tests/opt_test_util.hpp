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

// The adaptor of every mimic element, every source among the optimised joints.
inline void install_mimic_adaptor(Optimizer& optimizer) {
  const MimicJoints mimic = optimizer.data.robot.robot().parse_mimic_joints();
  if (!mimic.has_mimic) return;
  auto adaptor = MimicJointKinematicAdaptor::from_names(mimic, optimizer.dof_joint_names(),
                                                        optimizer.data.target_joint_names);
  if (!adaptor) throw std::runtime_error(adaptor.error());
  optimizer.set_adaptor(std::move(*adaptor));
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
