// The optimizer interface, the state all three optimizers share, and the
// vector, position and DexPilot optimizers over NLopt's SLSQP.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kinematics_adaptor.hpp"
#include "robot_wrapper.hpp"

struct nlopt_opt_s;

namespace orvel {

// Reaches the per-frame steps and the last solve's record; defined only in the tests.
struct OptimizerTestAccess;

// The robot model, the index lists of the optimised and fixed joints, the solver bounds
// and the mimic adaptor: the part common to every optimizer.
class OptimizerData {
 public:
  // Aborts with "Joint {} not found in robot" for a name that is no movable joint.
  static OptimizerData create(RobotWrapper robot, std::span<const std::string> target_joint_names);

  const RobotWrapper& robot() const { return robot_; }
  // Per variable: its joint's position in model order.
  std::span<const std::uint64_t> idx_pin2target() const { return idx_pin2target_; }
  // The model positions that are neither variables nor mimic joints, ascending.
  std::span<const std::uint64_t> idx_pin2fixed() const { return idx_pin2fixed_; }
  const std::vector<std::string>& target_joint_names() const { return target_joint_names_; }
  // Per variable: the solver's bounds.
  const std::vector<double>& lower_bounds() const { return lower_bounds_; }
  const std::vector<double>& upper_bounds() const { return upper_bounds_; }
  const std::optional<MimicJointKinematicAdaptor>& adaptor() const { return adaptor_; }
  // The adaptor or null, for the routines that take an optional one.
  const MimicJointKinematicAdaptor* adaptor_or_null() const {
    return adaptor_ ? &*adaptor_ : nullptr;
  }
  std::uint64_t opt_dof() const { return opt_dof_; }

  // Solver bounds: each pair widened by 0.001 on both sides; variables past the pairs keep theirs.
  void set_joint_limit(std::span<const JointLimitPair> limits);
  // Takes the adaptor over (replacing one already installed) and drops its mimic joints
  // from idx_pin2fixed. Aborts with "Matrix index out of bounds." when it has fewer
  // variables than opt_dof.
  void set_adaptor(MimicJointKinematicAdaptor adaptor);

  // World positions of the named links for a full joint vector (mimic joints applied
  // to a copy); "Expected qpos length {}, got {}" or "Link {} not found".
  [[nodiscard]] std::expected<std::vector<std::array<double, 3>>, std::string> link_positions(
      std::span<const double> qpos, std::span<const std::string> link_names);

 private:
  friend class Optimizer;  // its evaluations rewrite the robot's pose cache
  OptimizerData(RobotWrapper robot, std::vector<std::uint64_t> idx_pin2target,
                std::vector<std::uint64_t> idx_pin2fixed,
                std::vector<std::string> target_joint_names);

  RobotWrapper robot_;
  std::vector<std::uint64_t> idx_pin2target_;
  std::vector<std::uint64_t> idx_pin2fixed_;
  std::vector<std::string> target_joint_names_;
  std::vector<double> lower_bounds_;
  std::vector<double> upper_bounds_;
  std::optional<MimicJointKinematicAdaptor> adaptor_;
  std::uint64_t opt_dof_ = 0;
};

// A full joint vector: fixed values, then the variables, then the mimic joints.
std::vector<double> make_qpos(std::uint64_t dof, std::span<const std::uint64_t> idx_pin2fixed,
                              std::span<const double> fixed_qpos,
                              std::span<const std::uint64_t> idx_pin2target,
                              std::span<const double> x, const MimicJointKinematicAdaptor* adaptor);

// The same into q (dof entries, overwritten); no allocation.
void make_qpos_into(std::span<double> q, std::span<const std::uint64_t> idx_pin2fixed,
                    std::span<const double> fixed_qpos,
                    std::span<const std::uint64_t> idx_pin2target, std::span<const double> x,
                    const MimicJointKinematicAdaptor* adaptor);

// A link Jacobian (>= 3 rows, model order) reduced to 3 x opt_dof over the variables.
// Aborts with "Matrix slicing out of bounds." or "Matrix index out of bounds.".
Jacobian target_jacobian(const Eigen::Ref<const Eigen::MatrixXd>& jacobian, std::uint64_t opt_dof,
                         std::span<const std::uint64_t> idx_pin2target,
                         const MimicJointKinematicAdaptor* adaptor);

// The same from a 3 x n Jacobian into out (3 x opt_dof, or 3 x the adaptor's variables);
// no allocation. Same aborts.
void target_jacobian_into(const Eigen::Ref<const Jacobian>& jacobian, std::uint64_t opt_dof,
                          std::span<const std::uint64_t> idx_pin2target,
                          const MimicJointKinematicAdaptor* adaptor, Eigen::Ref<Jacobian> out);

// Huber loss divided by d, and its derivative with respect to r.
double huber_loss(double r, double d);
double huber_loss_derivative(double r, double d);

// Adds normal_delta * |x - last_qpos|^2 to cost and, when gradient is not null,
// its derivative to the opt_dof entries of gradient.
void regularizer(double normal_delta, std::span<const double> x, std::span<const double> last_qpos,
                 double& cost, double* gradient);

// What each type asks of SLSQP: its evaluation limit and its absolute tolerance on the
// change of the cost (every other tolerance is off).
struct SolverSettings {
  int max_eval;
  double ftol_abs;
};

// One owned polymorphic optimizer. Every type shares one frame: retarget prepares the
// type's targets through prepare_frame, then runs SLSQP over the type's objective.
class Optimizer {
 public:
  virtual ~Optimizer();
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // One frame: the optimised values (opt_dof), the solver's point whatever it reports.
  // Too few reference values abort before the solver runs. Written once here for every
  // type; virtual only so that a stand-in for the interface can answer without a solve.
  virtual std::vector<double> retarget(std::span<const double> ref_value,
                                       std::span<const double> fixed_qpos,
                                       std::span<const double> last_qpos);
  std::uint64_t opt_dof() const { return data_.opt_dof(); }
  std::span<const std::uint64_t> idx_pin2target() const { return data_.idx_pin2target(); }
  std::span<const std::uint64_t> idx_pin2fixed() const { return data_.idx_pin2fixed(); }
  void set_joint_limit(std::span<const JointLimitPair> limits) { data_.set_joint_limit(limits); }
  void set_adaptor(MimicJointKinematicAdaptor adaptor);
  void apply_adaptor_forward(std::span<double> qpos) const;
  std::vector<std::string> dof_joint_names() const;
  std::vector<std::string> link_names() const;
  [[nodiscard]] std::expected<std::vector<std::array<double, 3>>, std::string> link_positions(
      std::span<const double> qpos, std::span<const std::string> link_names) {
    return data_.link_positions(qpos, link_names);
  }

  const OptimizerData& data() const { return data_; }

 protected:
  Optimizer(OptimizerData data, SolverSettings settings);

  // One evaluation's common steps: the joint vector into q_, then forward kinematics.
  void run_forward_kinematics(std::span<const double> x);
  // Target Jacobian of a link for the last forward kinematics, into jac_target_.
  void compute_target_jacobian(std::uint64_t link);
  // Adds the regularizer against this frame's previous values.
  void add_regularizer(double normal_delta, std::span<const double> x, double& cost,
                       double* gradient) const;

  Jacobian jac_target_;  // 3 x variables, the last compute_target_jacobian

 private:
  friend struct OptimizerTestAccess;

  OptimizerData data_;

  // The type's part of a frame, from the reference values alone (its targets and, for
  // DexPilot, its projection state); aborts on too few of them before anything changes.
  virtual void prepare_targets(std::span<const double> ref_value) = 0;
  // The cost at x for the prepared frame; gradient (opt_dof entries) is overwritten when
  // not null.
  virtual double objective(std::span<const double> x, double* gradient) = 0;

  // The type's targets, then copies of the frame's fixed values and previous values.
  void prepare_frame(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                     std::span<const double> last_qpos);
  // SLSQP under the bounds from last_qpos clamped to them; the point NLopt leaves
  // in x whatever it reports. A variable whose lower bound exceeds its upper bound
  // (NLopt would refuse the whole problem) is held at its start, the upper bound.
  // An exception from the objective stops the solver and is rethrown here.
  std::vector<double> solve(std::span<const double> last_qpos);
  // NLopt calls this from C: it runs objective and catches everything.
  static double objective_stub(unsigned n, const double* x, double* gradient, void* self) noexcept;

  struct SolverDeleter {
    void operator()(nlopt_opt_s* opt) const;
  };
  // SLSQP over opt_dof variables with this type's settings, made once; null without variables.
  std::unique_ptr<nlopt_opt_s, SolverDeleter> solver_;
  std::vector<double> frame_fixed_;  // this frame's fixed values
  std::vector<double> frame_last_;   // this frame's previous values (regularizer)
  std::vector<double> q_;            // full joint vector of one evaluation
  Jacobian jac_full_;                // 3 x n, world frame, model order
  // This frame's bounds as the solver gets them.
  std::vector<double> solver_lower_;
  std::vector<double> solver_upper_;
  std::exception_ptr solve_error_;  // what stopped the running solve
  // Objective evaluations and NLopt's result code of the last solve (0 evaluations and
  // result 0 when no solver ran).
  std::uint64_t last_evaluations_ = 0;
  int last_result_ = 0;
};

// The optimizers whose cost compares robot link vectors (task link minus origin link) with
// per-vector targets: vector and DexPilot.
class LinkVectorOptimizer : public Optimizer {
 public:
  // Per vector: its origin and its task among the computed links.
  const std::vector<std::uint64_t>& origin_indices() const { return origin_indices_; }
  const std::vector<std::uint64_t>& task_indices() const { return task_indices_; }
  // Per computed link: its robot link position.
  const std::vector<std::uint64_t>& link_indices() const { return link_indices_; }

 protected:
  // Builds the per-link table of contributing vectors and sizes the frame's buffers.
  LinkVectorOptimizer(OptimizerData data, SolverSettings settings,
                      std::vector<std::uint64_t> origin_indices,
                      std::vector<std::uint64_t> task_indices,
                      std::vector<std::uint64_t> link_indices);

  // Sum over vectors of weight * huber_loss(|r - t|) / vectors, then the regularizer. With a
  // gradient, each Jacobian row is added on its own, or the three rows summed first.
  double vector_cost(std::span<const double> x, double* gradient, double huber_delta,
                     double normal_delta, bool sum_rows);

  std::vector<double> targets_;  // 3 per vector, this frame's
  std::vector<double> weights_;  // per vector, this frame's

 private:
  friend struct OptimizerTestAccess;

  std::vector<std::uint64_t> origin_indices_;
  std::vector<std::uint64_t> task_indices_;
  std::vector<std::uint64_t> link_indices_;
  std::vector<double> positions_;  // 3 per computed link, world frame
  std::vector<double> gterms_;     // 3 per vector: gradient of its loss term
  // Per computed link k, the vectors that end at it with sign +1 (task) or -1 (origin), in
  // vector order, as entries [contrib_begin_[k], contrib_begin_[k + 1]); a vector from a
  // link to itself is left out.
  std::vector<std::uint32_t> contrib_begin_;
  std::vector<std::uint32_t> contrib_vector_;
  std::vector<double> contrib_sign_;
};

struct VectorSettings {
  double huber_delta;     // threshold of the Huber loss
  double normal_delta;    // weight of the change penalty
  double scaling_factor;  // applied to every human vector
};

class VectorOptimizer final : public LinkVectorOptimizer {
 public:
  // Vector i runs from origin_link_names[i] to task_link_names[i]; human_indices is not read.
  // Aborts with "Link {} not found", then "Joint {} not found in robot".
  static std::unique_ptr<VectorOptimizer> create(RobotWrapper robot,
                                                 std::span<const std::string> target_joint_names,
                                                 std::span<const std::string> origin_link_names,
                                                 std::span<const std::string> task_link_names,
                                                 std::span<const std::uint64_t> human_indices,
                                                 const VectorSettings& settings);

  const VectorSettings& settings() const { return settings_; }

 private:
  VectorOptimizer(OptimizerData data, std::vector<std::uint64_t> origin_indices,
                  std::vector<std::uint64_t> task_indices, std::vector<std::uint64_t> link_indices,
                  const VectorSettings& settings);
  void prepare_targets(std::span<const double> ref_value) override;
  double objective(std::span<const double> x, double* gradient) override;

  VectorSettings settings_;
};

struct PositionSettings {
  double huber_delta;   // threshold of the Huber loss
  double normal_delta;  // weight of the change penalty
};

class PositionOptimizer final : public Optimizer {
 public:
  // One target per link name, repeats included; human_indices is not read.
  // Aborts with "Link {} not found", then "Joint {} not found in robot".
  static std::unique_ptr<PositionOptimizer> create(RobotWrapper robot,
                                                   std::span<const std::string> target_joint_names,
                                                   std::span<const std::string> target_link_names,
                                                   std::span<const std::uint64_t> human_indices,
                                                   const PositionSettings& settings);

  // Per target: its robot link position.
  const std::vector<std::uint64_t>& link_indices() const { return link_indices_; }
  const PositionSettings& settings() const { return settings_; }

 private:
  PositionOptimizer(OptimizerData data, std::vector<std::uint64_t> link_indices,
                    const PositionSettings& settings);
  void prepare_targets(std::span<const double> ref_value) override;
  double objective(std::span<const double> x, double* gradient) override;

  std::vector<std::uint64_t> link_indices_;
  PositionSettings settings_;
  std::vector<double> targets_;  // 3 per target link, this frame's
};

struct DexPilotSettings {
  double huber_delta;     // threshold of the Huber loss
  double normal_delta;    // weight of the change penalty
  double project_dist;    // a first-stage pair closer than this becomes projected
  double escape_dist;     // a projected first-stage pair further apart than this is released
  double eta1;            // projection length of the first-stage pairs
  double eta2;            // projection length of the second-stage pairs
  double scaling_factor;  // applied to every human vector that is not projected
};

class DexPilotOptimizer final : public LinkVectorOptimizer {
 public:
  // The wrist and 2 to 5 finger tips; human_indices is not read. Aborts with
  // "DexPilot requires 2-5 fingers", "Link {} not found", then "Joint {} not found in robot".
  static std::unique_ptr<DexPilotOptimizer> create(
      RobotWrapper robot, std::span<const std::string> target_joint_names,
      std::span<const std::string> finger_tip_link_names, const std::string& wrist_link_name,
      std::optional<std::span<const std::uint64_t>> human_indices,
      const DexPilotSettings& settings);

  // Per finger pair: whether it is projected, as the last frame left it (all false at first).
  const std::vector<bool>& projected() const { return projected_; }
  // Per second-stage pair k (finger pair n - 1 + k): the two first-stage pairs it needs.
  const std::vector<std::uint64_t>& second_stage_j() const { return second_stage_j_; }
  const std::vector<std::uint64_t>& second_stage_i() const { return second_stage_i_; }
  // Per finger pair: the length of its projected target.
  const std::vector<double>& projection_lengths() const { return projection_lengths_; }
  std::uint64_t num_fingers() const { return num_fingers_; }
  const DexPilotSettings& settings() const { return settings_; }

 private:
  DexPilotOptimizer(OptimizerData data, std::vector<std::uint64_t> origin_indices,
                    std::vector<std::uint64_t> task_indices,
                    std::vector<std::uint64_t> link_indices, std::uint64_t num_fingers,
                    const DexPilotSettings& settings);
  void prepare_targets(std::span<const double> ref_value) override;
  double objective(std::span<const double> x, double* gradient) override;

  std::vector<bool> projected_;
  std::vector<std::uint64_t> second_stage_j_;
  std::vector<std::uint64_t> second_stage_i_;
  std::vector<double> projection_lengths_;
  std::uint64_t num_fingers_;
  DexPilotSettings settings_;
  std::vector<double> distances_;  // per vector, this frame's unscaled human lengths
};

}  // namespace orvel
