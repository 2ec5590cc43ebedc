/*
 * Scores how well the differences between pairs of link positions match scaled reference vectors,
 * with a Huber loss on the length of each 3D error. create turns the link names into computed
 * links plus index lists, and the constructor works out which vectors touch each link. vector_cost
 * then makes two passes: one over the vectors for the cost and the terms in gterms_, one over the
 * links for the gradient, so each link's Jacobian is computed once. prepare_targets has to fill
 * targets_ before objective reads it.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr SolverSettings kVectorSolver{.max_eval = 500, .ftol_abs = 1e-6};

// Per computed link k, the vectors that end at it with sign +1 (task) or -1 (origin), in
// vector order; a vector from a link to itself is left out. Entries of link k are
// [begin[k], begin[k + 1]).
void build_contributions(std::span<const std::uint64_t> origin_indices,
                         std::span<const std::uint64_t> task_indices, std::size_t links,
                         std::vector<std::uint32_t>& begin, std::vector<std::uint32_t>& vector,
                         std::vector<double>& sign) {
  // Origins {0, 0} and tasks {1, 2} over three links give begin {0, 2, 3, 4}, vector {0, 1, 0, 1}
  // and sign {-1, -1, 1, 1}: link 0 is the origin of both vectors, links 1 and 2 are the task of
  // one each. The output lists must come in empty, as the offsets are taken from their size.
  const std::size_t vectors = origin_indices.size();
  for (std::size_t k = 0; k < links; ++k) {
    begin.push_back(static_cast<std::uint32_t>(vector.size()));
    for (std::size_t i = 0; i < vectors; ++i) {
      const double c = (task_indices[i] == k ? 1.0 : 0.0) - (origin_indices[i] == k ? 1.0 : 0.0);
      if (c == 0.0) continue;
      vector.push_back(static_cast<std::uint32_t>(i));
      sign.push_back(c);
    }
  }
  // The closing offset lets the last link's range end at begin[k + 1] like the others.
  begin.push_back(static_cast<std::uint32_t>(vector.size()));
}

}  // namespace

// The sizes read from the parameter origin_indices rely on targets_ and weights_ being initialised
// before origin_indices_ moves it away; C++ follows the order of declaration in the class, not of
// this list.
LinkVectorOptimizer::LinkVectorOptimizer(OptimizerData data, SolverSettings settings,
                                         std::vector<std::uint64_t> origin_indices,
                                         std::vector<std::uint64_t> task_indices,
                                         std::vector<std::uint64_t> link_indices)
    : Optimizer(std::move(data), settings),
      targets_(3 * origin_indices.size()),
      weights_(origin_indices.size(), 1.0),
      origin_indices_(std::move(origin_indices)),
      task_indices_(std::move(task_indices)),
      link_indices_(std::move(link_indices)),
      positions_(3 * link_indices_.size()),
      gterms_(3 * origin_indices_.size()) {
  // Every vector needs its task; tasks past the origins are never read.
  if (task_indices_.size() < origin_indices_.size()) {
    abort_index(task_indices_.size(), task_indices_.size());
  }
  // Has to follow the size check, since it reads one task for each origin.
  build_contributions(origin_indices_, task_indices_, link_indices_.size(), contrib_begin_,
                      contrib_vector_, contrib_sign_);
}

VectorOptimizer::VectorOptimizer(OptimizerData data, std::vector<std::uint64_t> origin_indices,
                                 std::vector<std::uint64_t> task_indices,
                                 std::vector<std::uint64_t> link_indices,
                                 const VectorSettings& settings)
    : LinkVectorOptimizer(std::move(data), kVectorSolver, std::move(origin_indices),
                          std::move(task_indices), std::move(link_indices)),
      settings_(settings) {}

std::unique_ptr<VectorOptimizer> VectorOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> origin_link_names, std::span<const std::string> task_link_names,
    std::span<const std::uint64_t> /*human_indices*/, const VectorSettings& settings) {
  detail::ComputedLinks links = detail::compute_links(origin_link_names, task_link_names);
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, links.names);
  return std::unique_ptr<VectorOptimizer>(new VectorOptimizer(
      OptimizerData::create(std::move(robot), target_joint_names), std::move(links.origin_indices),
      std::move(links.task_indices), std::move(link_indices), settings));
}

double LinkVectorOptimizer::vector_cost(std::span<const double> x, double* gradient,
                                        double huber_delta, double normal_delta, bool sum_rows) {
  const std::size_t vectors = weights_.size();
  const std::size_t links = link_indices_.size();
  const std::size_t m = data().opt_dof();
  const double delta = huber_delta;
  const auto count = static_cast<double>(vectors);

  run_forward_kinematics(x);
  // Positions are packed by computed link number k, the numbering that origin_indices_ and
  // task_indices_ use, not by the robot's own link index.
  for (std::size_t k = 0; k < links; ++k) {
    const Pose& pose = data().robot().link_poses()[link_indices_[k]];
    positions_[3 * k] = pose(0, 3);
    positions_[3 * k + 1] = pose(1, 3);
    positions_[3 * k + 2] = pose(2, 3);
  }
  if (gradient != nullptr) std::fill(gradient, gradient + m, 0.0);

  double cost = 0.0;
  for (std::size_t i = 0; i < vectors; ++i) {
    const double* task = &positions_[3 * task_indices_[i]];
    const double* origin = &positions_[3 * origin_indices_[i]];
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
    // Dividing by e gives the direction of the error, which is undefined at zero length, so a
    // vector already on target adds no gradient.
    if (e > 1e-12) {
      // Slope of the loss in e: with delta 0.02, e = 0.01 gives 0.5 and e = 0.05 gives 1.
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
    // A vector's term acts on its task link with one sign and on its origin link with the other.
    // Summing the signed terms first lets one Jacobian serve all vectors that meet at the link.
    for (std::size_t k = 0; k < links; ++k) {
      compute_target_jacobian(link_indices_[k]);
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
        // Both branches add the same three products, but the grouping changes the floating-point
        // rounding and so can change the solver's path.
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

void VectorOptimizer::prepare_targets(std::span<const double> ref_value) {
  detail::require_reference_values(ref_value, origin_indices().size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    // The reference is scaled, not the robot: a factor of 1.5 turns a reference value of 0.1 into
    // a target of 0.15.
    targets_[i] = settings_.scaling_factor * ref_value[i];
  }
}

double VectorOptimizer::objective(std::span<const double> x, double* gradient) {
  return vector_cost(x, gradient, settings_.huber_delta, settings_.normal_delta, false);
}

}  // namespace orvel
