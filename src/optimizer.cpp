#include "optimizer.hpp"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "abort.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

OptimizerData OptimizerData::create(RobotWrapper robot,
                                    std::span<const std::string> target_joint_names) {
  OptimizerData data;
  const std::size_t n = robot.dof_joints().size();
  data.idx_pin2target.reserve(target_joint_names.size());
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
    data.idx_pin2target.push_back(position);
  }
  std::vector<bool> is_target(n, false);
  for (std::uint64_t position : data.idx_pin2target) is_target[position] = true;
  for (std::size_t j = 0; j < n; ++j) {
    if (!is_target[j]) data.idx_pin2fixed.push_back(j);
  }
  data.opt_dof = target_joint_names.size();
  data.lower_bounds.assign(data.opt_dof, -10000.0);
  data.upper_bounds.assign(data.opt_dof, 10000.0);
  data.target_joint_names.assign(target_joint_names.begin(), target_joint_names.end());
  data.robot = std::move(robot);
  return data;
}

std::expected<std::vector<std::array<double, 3>>, std::string> OptimizerData::link_positions(
    std::span<const double> qpos, std::span<const std::string> link_names) {
  const std::size_t n = robot.dof_joints().size();
  if (qpos.size() != n) {
    return std::unexpected("Expected qpos length " + std::to_string(n) + ", got " +
                           std::to_string(qpos.size()));
  }
  std::vector<double> q(qpos.begin(), qpos.end());
  if (adaptor) adaptor->forward_qpos(q);
  robot.compute_forward_kinematics(q);
  std::vector<std::array<double, 3>> positions;
  positions.reserve(link_names.size());
  for (const std::string& name : link_names) {
    auto found = robot.link_index().find(name);
    if (found == robot.link_index().end()) return std::unexpected("Link " + name + " not found");
    const Pose& pose = robot.link_poses()[found->second];
    positions.push_back({pose(0, 3), pose(1, 3), pose(2, 3)});
  }
  return positions;
}

void make_qpos_into(std::span<double> q, std::span<const std::uint64_t> idx_pin2fixed,
                    std::span<const double> fixed_qpos, std::span<const std::uint64_t> idx_pin2target,
                    std::span<const double> x, const MimicJointKinematicAdaptor* adaptor) {
  std::fill(q.begin(), q.end(), 0.0);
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
                              std::span<const double> x, const MimicJointKinematicAdaptor* adaptor) {
  std::vector<double> q(dof, 0.0);
  make_qpos_into(q, idx_pin2fixed, fixed_qpos, idx_pin2target, x, adaptor);
  return q;
}

void target_jacobian_into(const Eigen::Ref<const Jacobian>& jacobian, std::uint64_t opt_dof,
                          std::span<const std::uint64_t> idx_pin2target,
                          const MimicJointKinematicAdaptor* adaptor, Eigen::Ref<Jacobian> out) {
  if (adaptor != nullptr) {
    if (static_cast<std::size_t>(out.cols()) != adaptor->target_indices().size()) {
      abort_with("Matrix index out of bounds.");
    }
    adaptor->backward_jacobian(jacobian, out);
    return;
  }
  if (static_cast<std::uint64_t>(out.cols()) != opt_dof) abort_with("Matrix index out of bounds.");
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
  if (jacobian.rows() < 3) abort_with("Matrix slicing out of bounds.");
  const Jacobian j3 = jacobian.topRows<3>();
  Jacobian out(3, static_cast<Eigen::Index>(adaptor != nullptr ? adaptor->target_indices().size()
                                                                 : opt_dof));
  target_jacobian_into(j3, opt_dof, idx_pin2target, adaptor, out);
  return out;
}

double huber_loss(double r, double d) {
  const double a = std::abs(r);
  if (d >= a) return ((r * 0.5) * r) / d;
  return (d * -0.5) + a;
}

double huber_loss_derivative(double r, double d) {
  if (d >= std::abs(r)) return r / d;
  if (std::isnan(r)) return r;
  return std::copysign(1.0, r);
}

void regularizer(double normal_delta, std::span<const double> x, std::span<const double> last_qpos,
                 double& cost, double* gradient) {
  if (normal_delta == 0.0) return;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double prev = j < last_qpos.size() ? last_qpos[j] : 0.0;
    const double delta = x[j] - prev;
    cost += (normal_delta * delta) * delta;
    if (gradient != nullptr) gradient[j] += (normal_delta * 2.0) * delta;
  }
}

Optimizer::Optimizer(OptimizerData d) : data(std::move(d)) {}

void Optimizer::SolverDeleter::operator()(nlopt_opt_s* opt) const { nlopt_destroy(opt); }

std::uint64_t Optimizer::opt_dof() const { return data.opt_dof; }

std::span<const std::uint64_t> Optimizer::idx_pin2target() const { return data.idx_pin2target; }

std::span<const std::uint64_t> Optimizer::idx_pin2fixed() const { return data.idx_pin2fixed; }

void Optimizer::set_joint_limit(std::span<const JointLimitPair> limits) {
  const std::size_t count = std::min<std::size_t>(limits.size(), data.opt_dof);
  for (std::size_t i = 0; i < count; ++i) {
    data.lower_bounds[i] = limits[i][0] - 0.001;
    data.upper_bounds[i] = limits[i][1] + 0.001;
  }
}

void Optimizer::set_adaptor(MimicJointKinematicAdaptor adaptor) {
  const auto& mimic = adaptor.mimic_indices();
  std::erase_if(data.idx_pin2fixed, [&](std::uint64_t position) {
    return std::find(mimic.begin(), mimic.end(), position) != mimic.end();
  });
  data.adaptor = std::move(adaptor);
}

void Optimizer::apply_adaptor_forward(std::span<double> qpos) const {
  if (data.adaptor) data.adaptor->forward_qpos(qpos);
}

std::vector<std::string> Optimizer::dof_joint_names() const {
  std::vector<std::string> names;
  names.reserve(data.robot.dof_joints().size());
  for (const JointSpec& joint : data.robot.dof_joints()) names.push_back(joint.name);
  return names;
}

std::vector<std::string> Optimizer::link_names() const {
  std::vector<std::string> names;
  names.reserve(data.robot.robot().links.size());
  for (const LinkSpec& link : data.robot.robot().links) names.push_back(link.name);
  return names;
}

std::expected<std::vector<std::array<double, 3>>, std::string> Optimizer::link_positions(
    std::span<const double> qpos, std::span<const std::string> link_names) {
  return data.link_positions(qpos, link_names);
}

void Optimizer::prepare_common(std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) {
  frame_fixed_.assign(fixed_qpos.begin(), fixed_qpos.end());
  frame_last_.assign(last_qpos.begin(), last_qpos.end());
  const auto n = static_cast<Eigen::Index>(data.robot.dof_joints().size());
  q_.resize(static_cast<std::size_t>(n));
  if (jac_full_.cols() != n) jac_full_.resize(3, n);
  // With an adaptor the reduced Jacobian has one column per adaptor variable; the
  // objective reads opt_dof of them, so fewer would be read past their end.
  const std::size_t variables =
      data.adaptor ? data.adaptor->target_indices().size() : static_cast<std::size_t>(data.opt_dof);
  if (variables < data.opt_dof) abort_with("Matrix index out of bounds.");
  if (static_cast<std::size_t>(jac_target_.cols()) != variables) {
    jac_target_.resize(3, static_cast<Eigen::Index>(variables));
  }
}

void Optimizer::check_links(std::span<const std::uint64_t> links) const {
  const std::size_t count = data.robot.link_poses().size();
  for (std::uint64_t link : links) {
    if (link >= count) abort_index(link, count);
  }
}

void Optimizer::run_forward_kinematics(std::span<const double> x) {
  make_qpos_into(q_, data.idx_pin2fixed, frame_fixed_, data.idx_pin2target, x,
                 data.adaptor ? &*data.adaptor : nullptr);
  data.robot.compute_forward_kinematics(q_);
}

void Optimizer::compute_target_jacobian(std::uint64_t link) {
  data.robot.compute_single_link_position_jacobian_cached(link, jac_full_);
  target_jacobian_into(jac_full_, data.opt_dof, data.idx_pin2target,
                       data.adaptor ? &*data.adaptor : nullptr, jac_target_);
}

void Optimizer::add_regularizer(double normal_delta, std::span<const double> x, double& cost,
                                double* gradient) const {
  regularizer(normal_delta, x, frame_last_, cost, gradient);
}

namespace {

// What the C callback needs; lives on the stack of one solve.
struct SolverFrame {
  Optimizer* self;
  double (*objective)(Optimizer&, std::span<const double>, double*);
  nlopt_opt solver;
  std::exception_ptr error;
  std::uint64_t evaluations = 0;
};

// NLopt calls this from C: nothing may unwind through it.
double objective_stub(unsigned n, const double* x, double* gradient, void* user) noexcept {
  auto& frame = *static_cast<SolverFrame*>(user);
  if (frame.error) {
    nlopt_force_stop(frame.solver);
    return HUGE_VAL;
  }
  try {
    ++frame.evaluations;
    return frame.objective(*frame.self, std::span<const double>(x, n), gradient);
  } catch (...) {
    frame.error = std::current_exception();
    nlopt_force_stop(frame.solver);
    return HUGE_VAL;
  }
}

}  // namespace

std::vector<double> Optimizer::solve(std::span<const double> last_qpos, int max_eval,
                                     double ftol_abs, Objective objective) {
  const std::size_t m = data.opt_dof;
  std::vector<double> x(m, 0.0);
  if (last_qpos.size() == m) std::copy(last_qpos.begin(), last_qpos.end(), x.begin());
  // fmax/fmin give the other operand for a NaN: a NaN start becomes the lower bound.
  for (std::size_t i = 0; i < m; ++i) {
    x[i] = std::fmin(std::fmax(x[i], data.lower_bounds[i]), data.upper_bounds[i]);
  }
  last_evaluations_ = 0;
  last_result_ = 0;
  if (m == 0) return x;

  if (!solver_ || nlopt_get_dimension(solver_.get()) != m) {
    solver_.reset(nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(m)));
    if (!solver_) throw std::bad_alloc();
  }
  nlopt_opt solver = solver_.get();
  // NLopt refuses the whole problem when one lower bound exceeds its upper bound and
  // leaves x at the start; such a variable is held at its start (the upper bound) instead,
  // so that the others are still optimised.
  solver_lower_.assign(data.lower_bounds.begin(), data.lower_bounds.end());
  solver_upper_.assign(data.upper_bounds.begin(), data.upper_bounds.end());
  for (std::size_t i = 0; i < m; ++i) {
    if (solver_lower_[i] > solver_upper_[i]) solver_lower_[i] = solver_upper_[i] = x[i];
  }
  nlopt_set_lower_bounds(solver, solver_lower_.data());
  nlopt_set_upper_bounds(solver, solver_upper_.data());
  nlopt_set_maxeval(solver, max_eval);
  nlopt_set_ftol_abs(solver, ftol_abs);
  nlopt_set_ftol_rel(solver, 0.0);
  nlopt_set_xtol_rel(solver, 0.0);

  SolverFrame frame{this, objective, solver, nullptr, 0};
  nlopt_set_min_objective(solver, &objective_stub, &frame);
  double cost = 0.0;
  const nlopt_result result = nlopt_optimize(solver, x.data(), &cost);
  nlopt_set_min_objective(solver, &objective_stub, nullptr);
  last_evaluations_ = frame.evaluations;
  last_result_ = static_cast<int>(result);
  if (frame.error) std::rethrow_exception(frame.error);
  return x;
}

}  // namespace orvel
