/*
 * Runs an optimizer frame by frame, starting each solve from the previous solution. last_qpos_
 * carries that state and holds only the optimised variables; index lists from the optimizer spread
 * them over the full joint vector. The optional filter acts on the assembled output alone, so its
 * smoothing never reaches the next warm start.
 */
#include "seq_retarget.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "abort.hpp"

namespace orvel {

namespace {

// A pair [0, 1.6] gives 0.8, and an unlimited pair gives 0 because its bounds cancel out.
std::vector<double> midpoints(std::span<const JointLimitPair> limits) {
  std::vector<double> values;
  values.reserve(limits.size());
  for (const JointLimitPair& limit : limits) values.push_back((limit[0] + limit[1]) * 0.5);
  return values;
}

}  // namespace

// Members are initialised in declaration order, so joint_limits_ must stay declared before
// last_qpos_. midpoints reads the member because the parameter has already been moved from.
SeqRetargeting::SeqRetargeting(std::unique_ptr<Optimizer> optimizer, std::optional<LPFilter> filter,
                               std::vector<JointLimitPair> joint_limits)
    : optimizer_(std::move(optimizer)),
      joint_limits_(std::move(joint_limits)),
      last_qpos_(midpoints(joint_limits_)),
      filter_(std::move(filter)) {}

SeqRetargeting SeqRetargeting::create(std::unique_ptr<Optimizer> optimizer,
                                      std::optional<LPFilter> filter,
                                      std::vector<JointLimitPair> joint_limits) {
  return SeqRetargeting(std::move(optimizer), std::move(filter), std::move(joint_limits));
}

std::vector<double> SeqRetargeting::retarget(std::span<const double> ref_value,
                                             std::span<const double> fixed_qpos) {
  const std::size_t k = std::min(joint_limits_.size(), last_qpos_.size());
  std::vector<double> x0(k);
  // fmax/fmin give the other operand for a NaN: a NaN warm start becomes the lower limit.
  for (std::size_t i = 0; i < k; ++i) {
    // set_qpos stores values without clamping, so the start is brought into range here: 2.0 with
    // limits [0, 1.6] becomes 1.6.
    x0[i] = std::fmin(std::fmax(last_qpos_[i], joint_limits_[i][0]), joint_limits_[i][1]);
  }
  std::vector<double> q_opt = optimizer_->retarget(ref_value, fixed_qpos, x0);
  // Stored before assembly and filtering, so the next frame starts from the optimizer's own
  // result.
  last_qpos_ = q_opt;

  const OptimizerData& data = optimizer_->data();
  std::vector<double> q =
      make_qpos(data.robot().dof_joints().size(), data.idx_pin2fixed(), fixed_qpos,
                data.idx_pin2target(), q_opt, data.adaptor_or_null());
  if (filter_) return filter_->next(q);
  return q;
}

void SeqRetargeting::reset() { last_qpos_ = midpoints(joint_limits_); }

std::vector<double> SeqRetargeting::get_qpos(
    std::optional<std::span<const double>> fixed_qpos) const {
  std::vector<double> q(optimizer_->data().robot().dof_joints().size(), 0.0);
  const auto target = optimizer_->idx_pin2target();
  for (std::size_t i = 0; i < target.size(); ++i) {
    checked_at(q, target[i]) = checked_at(last_qpos_, i);
  }
  if (fixed_qpos) {
    const auto fixed = optimizer_->idx_pin2fixed();
    // Surplus fixed values are ignored, and fixed joints without a value stay 0.0.
    const std::size_t fixed_count = std::min(fixed.size(), fixed_qpos->size());
    for (std::size_t i = 0; i < fixed_count; ++i) checked_at(q, fixed[i]) = (*fixed_qpos)[i];
  }
  // Runs last so that it works on a vector with both target and fixed entries filled in.
  optimizer_->apply_adaptor_forward(q);
  return q;
}

void SeqRetargeting::set_qpos(std::span<const double> robot_qpos) {
  const auto target = optimizer_->idx_pin2target();
  for (std::size_t i = 0; i < target.size(); ++i) {
    // If target[i] is 9 and the given vector has 8 entries, variable i keeps its old warm start.
    if (target[i] < robot_qpos.size()) checked_at(last_qpos_, i) = robot_qpos[target[i]];
  }
}

}  // namespace orvel
