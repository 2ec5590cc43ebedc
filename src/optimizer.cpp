/*
 * Finds joint values for one frame at a time by a bounded minimisation with NLopt's SLSQP.
 * OptimizerData divides the movable joints into optimised and fixed ones and holds the bounds.
 * retarget stores the frame's inputs in members, then solve runs NLopt, which calls back through
 * objective_stub into the objective. The helpers for that objective rebuild the full joint vector,
 * run the kinematics and reduce Jacobians to the variables; run_forward_kinematics has to come
 * before compute_target_jacobian for the same x. They share q_, jac_full_ and jac_target_, so an
 * optimizer can work on only one solve at a time.
 */
#include "optimizer.hpp"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "abort.hpp"
#include "constants.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

// The sizes are read from the member target_joint_names_, as the parameter of nearly the same name
// has been moved from. That member must therefore be declared before the bounds and opt_dof_.
OptimizerData::OptimizerData(RobotWrapper robot, std::vector<std::uint64_t> idx_pin2target,
                             std::vector<std::uint64_t> idx_pin2fixed,
                             std::vector<std::string> target_joint_names)
    : robot_(std::move(robot)),
      idx_pin2target_(std::move(idx_pin2target)),
      idx_pin2fixed_(std::move(idx_pin2fixed)),
      target_joint_names_(std::move(target_joint_names)),
      lower_bounds_(target_joint_names_.size(), -kUnlimitedBound),
      upper_bounds_(target_joint_names_.size(), kUnlimitedBound),
      opt_dof_(target_joint_names_.size()) {}

// idx_pin2target follows the order of the given names, idx_pin2fixed the model order. For joints
// {a, b, c, d} and targets {c, a} they are {2, 0} and {1, 3}.
OptimizerData OptimizerData::create(RobotWrapper robot,
                                    std::span<const std::string> target_joint_names) {
  const std::size_t n = robot.dof_joints().size();
  std::vector<std::uint64_t> idx_pin2target;
  idx_pin2target.reserve(target_joint_names.size());
  for (const std::string& name : target_joint_names) {
    // The first movable joint of that name, not dof_index's last one.
    std::size_t position = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (robot.dof_joints()[j].name == name) {
        position = j;
        break;
      }
    }
    if (position == n) abort_with("Joint " + name + " not found in robot");
    idx_pin2target.push_back(position);
  }
  std::vector<bool> is_target(n, false);
  for (std::uint64_t position : idx_pin2target) is_target[position] = true;
  std::vector<std::uint64_t> idx_pin2fixed;
  for (std::size_t j = 0; j < n; ++j) {
    if (!is_target[j]) idx_pin2fixed.push_back(j);
  }
  return OptimizerData(
      std::move(robot), std::move(idx_pin2target), std::move(idx_pin2fixed),
      std::vector<std::string>(target_joint_names.begin(), target_joint_names.end()));
}

// Each limit is widened by 0.001 on both sides, so [0, 1.5] becomes [-0.001, 1.501]. Limits beyond
// opt_dof are ignored, and variables without a given limit keep the bounds they had.
void OptimizerData::set_joint_limit(std::span<const JointLimitPair> limits) {
  const std::size_t count = std::min<std::size_t>(limits.size(), opt_dof_);
  for (std::size_t i = 0; i < count; ++i) {
    lower_bounds_[i] = limits[i][0] - 0.001;
    upper_bounds_[i] = limits[i][1] + 0.001;
  }
}

void OptimizerData::set_adaptor(MimicJointKinematicAdaptor adaptor) {
  // The objectives read opt_dof columns of the adaptor's reduced Jacobian.
  if (adaptor.target_indices().size() < opt_dof_) abort_with("Matrix index out of bounds.");
  const auto& mimic = adaptor.mimic_indices();
  // Mimic joints get their values from the adaptor, so they leave the fixed list. This shifts the
  // meaning of fixed_qpos, which is matched by place: with fixed {1, 3, 4} and mimic {3} the list
  // becomes {1, 4}, and fixed_qpos[1] now belongs to joint 4.
  std::erase_if(idx_pin2fixed_, [&](std::uint64_t position) {
    return std::find(mimic.begin(), mimic.end(), position) != mimic.end();
  });
  adaptor_ = std::move(adaptor);
}

std::expected<std::vector<std::array<double, 3>>, std::string> OptimizerData::link_positions(
    std::span<const double> qpos, std::span<const std::string> link_names) {
  const std::size_t n = robot_.dof_joints().size();
  if (qpos.size() != n) {
    return std::unexpected("Expected qpos length " + std::to_string(n) + ", got " +
                           std::to_string(qpos.size()));
  }
  // Works on a copy, since the adaptor overwrites the mimic entries; whatever the caller passed
  // for those joints has no effect.
  std::vector<double> q(qpos.begin(), qpos.end());
  if (adaptor_) adaptor_->forward_qpos(q);
  // This replaces the robot's poses, also when a link name below turns out to be unknown.
  robot_.compute_forward_kinematics(q);
  std::vector<std::array<double, 3>> positions;
  positions.reserve(link_names.size());
  for (const std::string& name : link_names) {
    auto found = robot_.link_index().find(name);
    if (found == robot_.link_index().end()) return std::unexpected("Link " + name + " not found");
    const Pose& pose = robot_.link_poses()[found->second];
    positions.push_back({pose(0, 3), pose(1, 3), pose(2, 3)});
  }
  return positions;
}

// Later writes win: zeros, then fixed values, then variables, then mimic joints, which need their
// sources in place. With fixed {1} = {0.3}, targets {2, 0}, x = {0.5, 0.7} and joint 3 following
// joint 0 with multiplier 2 and offset 0, q is {0.7, 0.3, 0.5, 1.4}.
void make_qpos_into(std::span<double> q, std::span<const std::uint64_t> idx_pin2fixed,
                    std::span<const double> fixed_qpos,
                    std::span<const std::uint64_t> idx_pin2target, std::span<const double> x,
                    const MimicJointKinematicAdaptor* adaptor) {
  std::fill(q.begin(), q.end(), 0.0);
  // A length mismatch is tolerated here and the uncovered joints stay 0.0, whereas x below must
  // have an entry for each target.
  const std::size_t fixed_count = std::min(idx_pin2fixed.size(), fixed_qpos.size());
  for (std::size_t i = 0; i < fixed_count; ++i) checked_at(q, idx_pin2fixed[i]) = fixed_qpos[i];
  for (std::size_t i = 0; i < idx_pin2target.size(); ++i) {
    checked_at(q, idx_pin2target[i]) = checked_at(x, i);
  }
  if (adaptor != nullptr) adaptor->forward_qpos(q);
}

std::vector<double> make_qpos(std::uint64_t dof, std::span<const std::uint64_t> idx_pin2fixed,
                              std::span<const double> fixed_qpos,
                              std::span<const std::uint64_t> idx_pin2target,
                              std::span<const double> x,
                              const MimicJointKinematicAdaptor* adaptor) {
  std::vector<double> q(dof, 0.0);
  make_qpos_into(q, idx_pin2fixed, fixed_qpos, idx_pin2target, x, adaptor);
  return q;
}

void target_jacobian_into(const Eigen::Ref<const Jacobian>& jacobian, std::uint64_t opt_dof,
                          std::span<const std::uint64_t> idx_pin2target,
                          const MimicJointKinematicAdaptor* adaptor, Eigen::Ref<Jacobian> out) {
  // The adaptor picks the target columns itself and adds the mimic ones, so idx_pin2target is not
  // used on this path.
  if (adaptor != nullptr) {
    if (static_cast<std::size_t>(out.cols()) != adaptor->target_indices().size()) {
      abort_with("Matrix index out of bounds.");
    }
    adaptor->backward_jacobian(jacobian, out);
    return;
  }
  if (static_cast<std::uint64_t>(out.cols()) != opt_dof) abort_with("Matrix index out of bounds.");
  // Columns beyond idx_pin2target's length are not assigned below and must read as zero.
  out.setZero();
  const auto columns = static_cast<std::uint64_t>(jacobian.cols());
  for (std::size_t i = 0; i < idx_pin2target.size(); ++i) {
    if (idx_pin2target[i] >= columns || i >= opt_dof) abort_with("Matrix index out of bounds.");
    out.col(static_cast<Eigen::Index>(i)) =
        jacobian.col(static_cast<Eigen::Index>(idx_pin2target[i]));
  }
}

Jacobian target_jacobian(const Eigen::Ref<const Eigen::MatrixXd>& jacobian, std::uint64_t opt_dof,
                         std::span<const std::uint64_t> idx_pin2target,
                         const MimicJointKinematicAdaptor* adaptor) {
  // Only the top three rows are kept, so a Jacobian with six rows loses its last three.
  if (jacobian.rows() < 3) abort_with("Matrix slicing out of bounds.");
  const Jacobian j3 = jacobian.topRows<3>();
  Jacobian out(3, static_cast<Eigen::Index>(adaptor != nullptr ? adaptor->target_indices().size()
                                                               : opt_dof));
  target_jacobian_into(j3, opt_dof, idx_pin2target, adaptor, out);
  return out;
}

// Quadratic up to |r| = d and linear beyond; both branches give d/2 at the seam. For d = 0.5, r =
// 0.2 gives 0.04 and r = 1 gives 0.75. d has to be positive, because r = d = 0 would divide zero
// by zero.
double huber_loss(double r, double d) {
  const double a = std::abs(r);
  if (d >= a) return ((r * 0.5) * r) / d;
  return (d * -0.5) + a;
}

// The slope of huber_loss: for d = 0.5, r = 0.2 gives 0.4 and r = -1 gives -1.
double huber_loss_derivative(double r, double d) {
  if (d >= std::abs(r)) return r / d;
  // A NaN fails the comparison above, and copysign would turn it into a plain 1 or -1, hiding it
  // from the solver.
  if (std::isnan(r)) return r;
  return std::copysign(1.0, r);
}

// Adds normal_delta * (x - last)^2 to cost and its derivative to gradient, so both must already
// hold valid values. A weight of 0.5 and a change of 0.2 add 0.02 and 0.2. Missing previous values
// count as 0.0.
void regularizer(double normal_delta, std::span<const double> x, std::span<const double> last_qpos,
                 double& cost, double* gradient) {
  // More than a shortcut: a NaN in last_qpos would make the cost NaN even with a weight of zero.
  if (normal_delta == 0.0) return;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double prev = j < last_qpos.size() ? last_qpos[j] : 0.0;
    const double delta = x[j] - prev;
    cost += (normal_delta * delta) * delta;
    if (gradient != nullptr) gradient[j] += (normal_delta * 2.0) * delta;
  }
}

namespace {

// A setter's failure means the solver's settings are not what the frame needs.
void check_solver(nlopt_result result, const char* setter) {
  if (result < 0) {
    abort_with(std::string("NLopt refused ") + setter + ": " + nlopt_result_to_string(result));
  }
}

}  // namespace

Optimizer::Optimizer(OptimizerData data, SolverSettings settings)
    : data_(std::move(data)),
      q_(data_.robot().dof_joints().size()),
      jac_full_(3, static_cast<Eigen::Index>(data_.robot().dof_joints().size())) {
  const std::uint64_t m = data_.opt_dof();
  jac_target_.resize(3, static_cast<Eigen::Index>(m));
  // Without variables there is no solver; solve returns before it would use one.
  if (m == 0) return;
  solver_.reset(nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(m)));
  if (!solver_) throw std::bad_alloc();
  nlopt_opt solver = solver_.get();
  check_solver(nlopt_set_maxeval(solver, settings.max_eval), "nlopt_set_maxeval");
  check_solver(nlopt_set_ftol_abs(solver, settings.ftol_abs), "nlopt_set_ftol_abs");
  // Zero switches a relative tolerance off in NLopt, which leaves ftol_abs and the evaluation
  // limit to end a run.
  check_solver(nlopt_set_ftol_rel(solver, 0.0), "nlopt_set_ftol_rel");
  check_solver(nlopt_set_xtol_rel(solver, 0.0), "nlopt_set_xtol_rel");
  // The optimizer is never moved (it lives behind a pointer), so the solver keeps `this`.
  check_solver(nlopt_set_min_objective(solver, &Optimizer::objective_stub, this),
               "nlopt_set_min_objective");
}

Optimizer::~Optimizer() = default;

void Optimizer::SolverDeleter::operator()(nlopt_opt_s* opt) const { nlopt_destroy(opt); }

void Optimizer::set_adaptor(MimicJointKinematicAdaptor adaptor) {
  data_.set_adaptor(std::move(adaptor));
  const auto variables = static_cast<Eigen::Index>(data_.adaptor()->target_indices().size());
  // The adaptor may have more variables than opt_dof, and target_jacobian_into aborts unless the
  // buffer matches exactly. Resizing here also keeps the evaluations free of it.
  if (jac_target_.cols() != variables) jac_target_.resize(3, variables);
}

void Optimizer::apply_adaptor_forward(std::span<double> qpos) const {
  if (data_.adaptor()) data_.adaptor()->forward_qpos(qpos);
}

std::vector<std::string> Optimizer::dof_joint_names() const {
  std::vector<std::string> names;
  names.reserve(data_.robot().dof_joints().size());
  for (const JointSpec& joint : data_.robot().dof_joints()) names.push_back(joint.name);
  return names;
}

std::vector<std::string> Optimizer::link_names() const {
  std::vector<std::string> names;
  names.reserve(data_.robot().robot().links.size());
  for (const LinkSpec& link : data_.robot().robot().links) names.push_back(link.name);
  return names;
}

std::vector<double> Optimizer::retarget(std::span<const double> ref_value,
                                        std::span<const double> fixed_qpos,
                                        std::span<const double> last_qpos) {
  // last_qpos serves twice: its copy in the frame is the regularizer's reference, and solve takes
  // it as the starting point.
  prepare_frame(ref_value, fixed_qpos, last_qpos);
  return solve(last_qpos);
}

void Optimizer::prepare_frame(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                              std::span<const double> last_qpos) {
  prepare_targets(ref_value);
  frame_fixed_.assign(fixed_qpos.begin(), fixed_qpos.end());
  frame_last_.assign(last_qpos.begin(), last_qpos.end());
}

void Optimizer::run_forward_kinematics(std::span<const double> x) {
  make_qpos_into(q_, data_.idx_pin2fixed(), frame_fixed_, data_.idx_pin2target(), x,
                 data_.adaptor_or_null());
  data_.robot_.compute_forward_kinematics(q_);
}

void Optimizer::compute_target_jacobian(std::uint64_t link) {
  // The call takes no joint vector, so the result belongs to whatever configuration the robot was
  // last evaluated at. jac_target_ is overwritten for each link, so use it before asking for the
  // next one.
  data_.robot().compute_single_link_position_jacobian_cached(link, jac_full_);
  target_jacobian_into(jac_full_, data_.opt_dof(), data_.idx_pin2target(), data_.adaptor_or_null(),
                       jac_target_);
}

void Optimizer::add_regularizer(double normal_delta, std::span<const double> x, double& cost,
                                double* gradient) const {
  regularizer(normal_delta, x, frame_last_, cost, gradient);
}

double Optimizer::objective_stub(unsigned n, const double* x, double* gradient,
                                 void* user) noexcept {
  auto& self = *static_cast<Optimizer*>(user);
  // After a failure the objective is not run again; further calls only repeat the stop request
  // until NLopt returns.
  if (self.solve_error_) {
    nlopt_force_stop(self.solver_.get());
    return HUGE_VAL;
  }
  try {
    ++self.last_evaluations_;
    return self.objective(std::span<const double>(x, n), gradient);
  } catch (...) {
    // An exception must not unwind through NLopt's C frames, so it is parked here and solve
    // rethrows it once nlopt_optimize has returned.
    self.solve_error_ = std::current_exception();
    nlopt_force_stop(self.solver_.get());
    return HUGE_VAL;
  }
}

std::vector<double> Optimizer::solve(std::span<const double> last_qpos) {
  const std::size_t m = data_.opt_dof();
  std::vector<double> x(m, 0.0);
  // A previous vector of any other length is not used as a start, which is then zero before
  // clamping.
  if (last_qpos.size() == m) std::copy(last_qpos.begin(), last_qpos.end(), x.begin());
  const std::vector<double>& lower = data_.lower_bounds();
  const std::vector<double>& upper = data_.upper_bounds();
  // fmax/fmin give the other operand for a NaN: a NaN start becomes the lower bound.
  for (std::size_t i = 0; i < m; ++i) x[i] = std::fmin(std::fmax(x[i], lower[i]), upper[i]);
  // Reset before the early return, so that a problem without variables does not report the
  // previous run's numbers.
  last_evaluations_ = 0;
  last_result_ = 0;
  if (m == 0) return x;

  nlopt_opt solver = solver_.get();
  // NLopt refuses the whole problem when one lower bound exceeds its upper bound and
  // leaves x at the start; such a variable is held at its start (the upper bound) instead,
  // so that the others are still optimised.
  solver_lower_.assign(lower.begin(), lower.end());
  solver_upper_.assign(upper.begin(), upper.end());
  for (std::size_t i = 0; i < m; ++i) {
    // Only the solver's copies are collapsed; the bounds kept in data_ stay as they were set.
    if (solver_lower_[i] > solver_upper_[i]) solver_lower_[i] = solver_upper_[i] = x[i];
  }
  check_solver(nlopt_set_lower_bounds(solver, solver_lower_.data()), "nlopt_set_lower_bounds");
  check_solver(nlopt_set_upper_bounds(solver, solver_upper_.data()), "nlopt_set_upper_bounds");

  solve_error_ = nullptr;
  double cost = 0.0;
  // x is the start on entry and NLopt's result on return. A negative result code is only recorded
  // in last_result_; unless the objective threw, the caller still receives x.
  last_result_ = static_cast<int>(nlopt_optimize(solver, x.data(), &cost));
  // The exchange clears the stored exception before it leaves, so it does not linger in the
  // optimizer.
  if (solve_error_) std::rethrow_exception(std::exchange(solve_error_, nullptr));
  return x;
}

}  // namespace orvel
