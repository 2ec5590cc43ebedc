#include <cmath>
#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr int kVectorMaxEval = 500;
constexpr double kVectorFtolAbs = 1e-6;

}  // namespace

std::unique_ptr<VectorOptimizer> VectorOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> origin_link_names, std::span<const std::string> task_link_names,
    std::span<const std::uint64_t> /*human_indices*/, double huber_delta, double normal_delta,
    double scaling_factor) {
  detail::ComputedLinks links = detail::compute_links(origin_link_names, task_link_names);
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, links.names);
  std::unique_ptr<VectorOptimizer> optimizer(
      new VectorOptimizer(OptimizerData::create(std::move(robot), target_joint_names)));
  optimizer->origin_indices = std::move(links.origin_indices);
  optimizer->task_indices = std::move(links.task_indices);
  optimizer->link_indices = std::move(link_indices);
  optimizer->huber_delta = huber_delta;
  optimizer->normal_delta = normal_delta;
  optimizer->scaling_factor = scaling_factor;
  return optimizer;
}

void VectorOptimizer::prepare_frame(std::span<const double> ref_value,
                                    std::span<const double> fixed_qpos,
                                    std::span<const double> last_qpos) {
  const std::size_t vectors = origin_indices.size();
  detail::require_reference_values(ref_value, vectors);
  const std::size_t links = link_indices.size();
  check_links(link_indices);
  detail::build_contributions(origin_indices, task_indices, vectors, links, contrib_begin_,
                              contrib_vector_, contrib_sign_);
  targets_.resize(3 * vectors);
  for (std::size_t i = 0; i < 3 * vectors; ++i) targets_[i] = scaling_factor * ref_value[i];
  positions_.resize(3 * links);
  weights_.resize(3 * vectors);
  prepare_common(fixed_qpos, last_qpos);
}

double VectorOptimizer::objective(std::span<const double> x, double* gradient) {
  const std::size_t vectors = origin_indices.size();
  const std::size_t links = link_indices.size();
  const std::size_t m = data.opt_dof;
  const double delta = huber_delta;
  const auto count = static_cast<double>(vectors);

  run_forward_kinematics(x);
  for (std::size_t k = 0; k < links; ++k) {
    const Pose& pose = data.robot.link_poses[link_indices[k]];
    positions_[3 * k] = pose(0, 3);
    positions_[3 * k + 1] = pose(1, 3);
    positions_[3 * k + 2] = pose(2, 3);
  }
  if (gradient != nullptr) std::fill(gradient, gradient + m, 0.0);

  double cost = 0.0;
  for (std::size_t i = 0; i < vectors; ++i) {
    const double* task = &positions_[3 * task_indices[i]];
    const double* origin = &positions_[3 * origin_indices[i]];
    const double* target = &targets_[3 * i];
    const double dx = (task[0] - origin[0]) - target[0];
    const double dy = (task[1] - origin[1]) - target[1];
    const double dz = (task[2] - origin[2]) - target[2];
    const double e = std::sqrt(dx * dx + dy * dy + dz * dz);
    cost += huber_loss(e, delta) / count;
    if (gradient == nullptr) continue;
    double* w = &weights_[3 * i];
    if (e > 1e-12) {
      const double slope = delta >= e ? e / delta : 1.0;
      const double scale = slope / count;
      w[0] = (dx * scale) / e;
      w[1] = (dy * scale) / e;
      w[2] = (dz * scale) / e;
    } else {
      w[0] = w[1] = w[2] = 0.0;
    }
  }

  if (gradient != nullptr) {
    for (std::size_t k = 0; k < links; ++k) {
      compute_target_jacobian(link_indices[k]);
      double gx = 0.0, gy = 0.0, gz = 0.0;
      for (std::uint32_t c = contrib_begin_[k]; c < contrib_begin_[k + 1]; ++c) {
        const double* w = &weights_[3 * contrib_vector_[c]];
        const double sign = contrib_sign_[c];
        gx += sign * w[0];
        gy += sign * w[1];
        gz += sign * w[2];
      }
      for (std::size_t j = 0; j < m; ++j) {
        const auto col = static_cast<Eigen::Index>(j);
        gradient[j] += jac_target_(0, col) * gx;
        gradient[j] += jac_target_(1, col) * gy;
        gradient[j] += jac_target_(2, col) * gz;
      }
    }
  }

  add_regularizer(normal_delta, x, cost, gradient);
  return cost;
}

std::vector<double> VectorOptimizer::retarget(std::span<const double> ref_value,
                                              std::span<const double> fixed_qpos,
                                              std::span<const double> last_qpos) {
  prepare_frame(ref_value, fixed_qpos, last_qpos);
  return solve(last_qpos, kVectorMaxEval, kVectorFtolAbs,
               [](Optimizer& self, std::span<const double> x, double* gradient) {
                 return static_cast<VectorOptimizer&>(self).objective(x, gradient);
               });
}

}  // namespace orvel
