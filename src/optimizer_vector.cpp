#include <algorithm>
#include <cmath>
#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr int kVectorMaxEval = 500;
constexpr double kVectorFtolAbs = 1e-6;

// Per computed link k, the vectors that end at it with sign +1 (task) or -1 (origin), in
// vector order; a vector from a link to itself is left out. Entries of link k are
// [begin[k], begin[k + 1]). Aborts on an index outside the computed links.
void build_contributions(std::span<const std::uint64_t> origin_indices,
                         std::span<const std::uint64_t> task_indices, std::size_t vectors,
                         std::size_t links, std::vector<std::uint32_t>& begin,
                         std::vector<std::uint32_t>& vector, std::vector<double>& sign) {
  if (origin_indices.size() < vectors) abort_index(origin_indices.size(), origin_indices.size());
  if (task_indices.size() < vectors) abort_index(task_indices.size(), task_indices.size());
  for (std::size_t i = 0; i < vectors; ++i) {
    if (origin_indices[i] >= links) abort_index(origin_indices[i], links);
    if (task_indices[i] >= links) abort_index(task_indices[i], links);
  }
  begin.clear();
  vector.clear();
  sign.clear();
  for (std::size_t k = 0; k < links; ++k) {
    begin.push_back(static_cast<std::uint32_t>(vector.size()));
    for (std::size_t i = 0; i < vectors; ++i) {
      const double c = (task_indices[i] == k ? 1.0 : 0.0) - (origin_indices[i] == k ? 1.0 : 0.0);
      if (c == 0.0) continue;
      vector.push_back(static_cast<std::uint32_t>(i));
      sign.push_back(c);
    }
  }
  begin.push_back(static_cast<std::uint32_t>(vector.size()));
}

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

void LinkVectorOptimizer::prepare_vectors(std::size_t vectors) {
  const std::size_t links = link_indices.size();
  check_links(link_indices);
  build_contributions(origin_indices, task_indices, vectors, links, contrib_begin_,
                              contrib_vector_, contrib_sign_);
  targets_.resize(3 * vectors);
  weights_.resize(vectors);
  positions_.resize(3 * links);
  gterms_.resize(3 * vectors);
}

double LinkVectorOptimizer::vector_cost(std::span<const double> x, double* gradient,
                                        double huber_delta, double normal_delta, bool sum_rows) {
  const std::size_t vectors = weights_.size();
  const std::size_t links = link_indices.size();
  const std::size_t m = data.opt_dof;
  const double delta = huber_delta;
  const auto count = static_cast<double>(vectors);

  run_forward_kinematics(x);
  for (std::size_t k = 0; k < links; ++k) {
    const Pose& pose = data.robot.link_poses()[link_indices[k]];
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
    const double weight = weights_[i];
    // A weight of 1 multiplies exactly, so unweighted vectors round as without it.
    cost += (weight * huber_loss(e, delta)) / count;
    if (gradient == nullptr) continue;
    double* g = &gterms_[3 * i];
    if (e > 1e-12) {
      const double slope = delta >= e ? e / delta : 1.0;
      const double scale = (slope * weight) / count;
      g[0] = (dx * scale) / e;
      g[1] = (dy * scale) / e;
      g[2] = (dz * scale) / e;
    } else {
      g[0] = g[1] = g[2] = 0.0;
    }
  }

  if (gradient != nullptr) {
    for (std::size_t k = 0; k < links; ++k) {
      compute_target_jacobian(link_indices[k]);
      double sx = 0.0, sy = 0.0, sz = 0.0;
      for (std::uint32_t c = contrib_begin_[k]; c < contrib_begin_[k + 1]; ++c) {
        const double* g = &gterms_[3 * contrib_vector_[c]];
        const double sign = contrib_sign_[c];
        sx += sign * g[0];
        sy += sign * g[1];
        sz += sign * g[2];
      }
      for (std::size_t j = 0; j < m; ++j) {
        const auto col = static_cast<Eigen::Index>(j);
        if (sum_rows) {
          gradient[j] +=
              jac_target_(0, col) * sx + jac_target_(1, col) * sy + jac_target_(2, col) * sz;
        } else {
          gradient[j] += jac_target_(0, col) * sx;
          gradient[j] += jac_target_(1, col) * sy;
          gradient[j] += jac_target_(2, col) * sz;
        }
      }
    }
  }

  add_regularizer(normal_delta, x, cost, gradient);
  return cost;
}

void VectorOptimizer::prepare_frame(std::span<const double> ref_value,
                                    std::span<const double> fixed_qpos,
                                    std::span<const double> last_qpos) {
  const std::size_t vectors = origin_indices.size();
  detail::require_reference_values(ref_value, vectors);
  prepare_vectors(vectors);
  for (std::size_t i = 0; i < 3 * vectors; ++i) targets_[i] = scaling_factor * ref_value[i];
  std::fill(weights_.begin(), weights_.end(), 1.0);
  prepare_common(fixed_qpos, last_qpos);
}

double VectorOptimizer::objective(std::span<const double> x, double* gradient) {
  return vector_cost(x, gradient, huber_delta, normal_delta, false);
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
