/*
 * Supplies the cost that pulls chosen robot links onto given 3D points, scoring x, y and z of each
 * link as separate Huber terms. prepare_targets stores the points in targets_, and objective reads
 * them for each x it is given, returning the averaged cost and, on request, its gradient. New
 * points must therefore be stored before the objective is evaluated.
 */
#include <algorithm>
#include <utility>

#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr SolverSettings kPositionSolver{.max_eval = 200, .ftol_abs = 1e-5};

}  // namespace

PositionOptimizer::PositionOptimizer(OptimizerData data, std::vector<std::uint64_t> link_indices,
                                     const PositionSettings& settings)
    : Optimizer(std::move(data), kPositionSolver),
      link_indices_(std::move(link_indices)),
      settings_(settings),
      targets_(3 * link_indices_.size()) {}

std::unique_ptr<PositionOptimizer> PositionOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> target_link_names,
    std::span<const std::uint64_t> /*human_indices*/, const PositionSettings& settings) {
  // Links are resolved first, because robot is moved into OptimizerData::create in the next
  // statement.
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, target_link_names);
  return std::unique_ptr<PositionOptimizer>(
      new PositionOptimizer(OptimizerData::create(std::move(robot), target_joint_names),
                            std::move(link_indices), settings));
}

void PositionOptimizer::prepare_targets(std::span<const double> ref_value) {
  detail::require_reference_values(ref_value, link_indices_.size());
  std::copy(ref_value.begin(), ref_value.begin() + static_cast<std::ptrdiff_t>(targets_.size()),
            targets_.begin());
}

double PositionOptimizer::objective(std::span<const double> x, double* gradient) {
  const std::size_t targets = link_indices_.size();
  const std::size_t m = data().opt_dof();
  const double delta = settings_.huber_delta;
  const auto coordinates = static_cast<double>(3 * targets);

  run_forward_kinematics(x);
  // A null gradient asks for the cost alone; otherwise the buffer holds m entries and starts at
  // zero, since the loops below add to it.
  if (gradient != nullptr) std::fill(gradient, gradient + m, 0.0);

  double cost = 0.0;
  for (std::size_t k = 0; k < targets; ++k) {
    const Pose& pose = data().robot().link_poses()[link_indices_[k]];
    if (gradient != nullptr) compute_target_jacobian(link_indices_[k]);
    for (int c = 0; c < 3; ++c) {
      const double d = pose(c, 3) - targets_[3 * k + static_cast<std::size_t>(c)];
      // Averaging over the coordinates keeps the scale independent of the link count: two links
      // give 6 terms, each divided by 6.
      cost += huber_loss(d, delta) / coordinates;
      if (gradient == nullptr) continue;
      const double slope = huber_loss_derivative(d, delta) / coordinates;
      for (std::size_t j = 0; j < m; ++j) {
        gradient[j] += jac_target_(c, static_cast<Eigen::Index>(j)) * slope;
      }
    }
  }

  add_regularizer(settings_.normal_delta, x, cost, gradient);
  return cost;
}

}  // namespace orvel
