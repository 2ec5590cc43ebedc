#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr int kPositionMaxEval = 200;
constexpr double kPositionFtolAbs = 1e-5;

}  // namespace

std::unique_ptr<PositionOptimizer> PositionOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> target_link_names,
    std::span<const std::uint64_t> /*human_indices*/, double huber_delta, double normal_delta) {
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, target_link_names);
  std::unique_ptr<PositionOptimizer> optimizer(
      new PositionOptimizer(OptimizerData::create(std::move(robot), target_joint_names)));
  optimizer->link_indices = std::move(link_indices);
  optimizer->huber_delta = huber_delta;
  optimizer->normal_delta = normal_delta;
  return optimizer;
}

void PositionOptimizer::prepare_frame(std::span<const double> ref_value,
                                      std::span<const double> fixed_qpos,
                                      std::span<const double> last_qpos) {
  const std::size_t targets = link_indices.size();
  detail::require_reference_values(ref_value, targets);
  check_links(link_indices);
  targets_.assign(ref_value.begin(), ref_value.begin() + static_cast<std::ptrdiff_t>(3 * targets));
  prepare_common(fixed_qpos, last_qpos);
}

double PositionOptimizer::objective(std::span<const double> x, double* gradient) {
  const std::size_t targets = link_indices.size();
  const std::size_t m = data.opt_dof;
  const double delta = huber_delta;
  const auto coordinates = static_cast<double>(3 * targets);

  run_forward_kinematics(x);
  if (gradient != nullptr) std::fill(gradient, gradient + m, 0.0);

  double cost = 0.0;
  for (std::size_t k = 0; k < targets; ++k) {
    const Pose& pose = data.robot.link_poses()[link_indices[k]];
    if (gradient != nullptr) compute_target_jacobian(link_indices[k]);
    for (int c = 0; c < 3; ++c) {
      const double d = pose(c, 3) - targets_[3 * k + static_cast<std::size_t>(c)];
      cost += huber_loss(d, delta) / coordinates;
      if (gradient == nullptr) continue;
      const double slope = huber_loss_derivative(d, delta) / coordinates;
      for (std::size_t j = 0; j < m; ++j) {
        gradient[j] += jac_target_(c, static_cast<Eigen::Index>(j)) * slope;
      }
    }
  }

  add_regularizer(normal_delta, x, cost, gradient);
  return cost;
}

std::vector<double> PositionOptimizer::retarget(std::span<const double> ref_value,
                                                std::span<const double> fixed_qpos,
                                                std::span<const double> last_qpos) {
  prepare_frame(ref_value, fixed_qpos, last_qpos);
  return solve(last_qpos, kPositionMaxEval, kPositionFtolAbs,
               [](Optimizer& self, std::span<const double> x, double* gradient) {
                 return static_cast<PositionOptimizer&>(self).objective(x, gradient);
               });
}

}  // namespace orvel
