// Shared helpers of the optimizer and retargeter tests and benchmarks: the access to an
// optimizer's per-frame steps, loading fixture robots and installing the mimic adaptor the
// way a build does.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"
#include "kinematics_adaptor.hpp"
#include "optimizer.hpp"
#include "robot_wrapper.hpp"
#include "urdf.hpp"

namespace orvel {

// The one way in to what a frame prepares and what the last solve did.
struct OptimizerTestAccess {
  // The frame's targets (and DexPilot's projection state) and copies of its values, as
  // retarget prepares them before solving.
  static void prepare_frame(Optimizer& optimizer, std::span<const double> ref_value,
                            std::span<const double> fixed_qpos, std::span<const double> last_qpos) {
    optimizer.prepare_frame(ref_value, fixed_qpos, last_qpos);
  }
  // The cost at x for the prepared frame; gradient (opt_dof entries) is overwritten when not null.
  static double objective(Optimizer& optimizer, std::span<const double> x, double* gradient) {
    return optimizer.objective(x, gradient);
  }
  // Objective evaluations and NLopt's result code of the last solve (0 and 0 without a solve).
  static std::uint64_t last_evaluations(const Optimizer& optimizer) {
    return optimizer.last_evaluations_;
  }
  static int last_result(const Optimizer& optimizer) { return optimizer.last_result_; }
  // The prepared frame's weight and target of vector v.
  static double frame_weight(const LinkVectorOptimizer& optimizer, std::size_t v) {
    return optimizer.weights_.at(v);
  }
  static std::array<double, 3> frame_target(const LinkVectorOptimizer& optimizer, std::size_t v) {
    const std::vector<double>& t = optimizer.targets_;
    return {t.at(3 * v), t.at(3 * v + 1), t.at(3 * v + 2)};
  }
};

}  // namespace orvel

namespace orvel::test {

using Access = OptimizerTestAccess;

// The settings the tests start from: no change penalty, no scaling, the build's DexPilot
// constants. A case changes the one setting it is about with `with`.
inline constexpr VectorSettings kVectorSettings{
    .huber_delta = 0.02, .normal_delta = 0.0, .scaling_factor = 1.0};
inline constexpr PositionSettings kPositionSettings{.huber_delta = 0.02, .normal_delta = 0.0};
inline constexpr DexPilotSettings kDexPilotSettings{.huber_delta = kDexPilotHuberDelta,
                                                    .normal_delta = 0.0,
                                                    .project_dist = kDefaultProjectDist,
                                                    .escape_dist = kDefaultEscapeDist,
                                                    .eta1 = kDexPilotEta1,
                                                    .eta2 = kDexPilotEta2,
                                                    .scaling_factor = 1.0};

// A copy of settings with one field changed.
template <typename Settings>
Settings with(Settings settings, double Settings::*field, double value) {
  settings.*field = value;
  return settings;
}

inline std::string fixture(const std::string& name) {
  return std::string(ORVEL_FIXTURES) + "/" + name;
}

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
  const MimicJoints mimic = optimizer.data().robot().robot().parse_mimic_joints();
  if (!mimic.has_mimic) return;
  auto adaptor = MimicJointKinematicAdaptor::from_names(mimic, optimizer.dof_joint_names(),
                                                        optimizer.data().target_joint_names());
  if (!adaptor) throw std::runtime_error(adaptor.error());
  optimizer.set_adaptor(std::move(*adaptor));
}

// The robot's limit pairs of the optimised joints, in variable order.
inline std::vector<JointLimitPair> variable_limits(const Optimizer& optimizer) {
  std::vector<JointLimitPair> limits;
  for (std::uint64_t position : optimizer.idx_pin2target()) {
    limits.push_back(optimizer.data().robot().joint_limits()[position]);
  }
  return limits;
}

}  // namespace orvel::test
