// The optimizer interface, the state all three optimizers share, and the
// vector, position and DexPilot optimizers over NLopt's SLSQP.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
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

// The part common to every optimizer.
struct OptimizerData {
  RobotWrapper robot;
  std::vector<std::uint64_t> idx_pin2target;  // per variable: model position
  std::vector<std::uint64_t> idx_pin2fixed;   // the other model positions, ascending
  std::vector<std::string> target_joint_names;
  std::vector<double> lower_bounds;
  std::vector<double> upper_bounds;
  std::optional<MimicJointKinematicAdaptor> adaptor;
  std::uint64_t opt_dof = 0;

  // Aborts with "Joint {} not found in robot" for a name that is no movable joint.
  static OptimizerData create(RobotWrapper robot, std::span<const std::string> target_joint_names);

  // World positions of the named links for a full joint vector (mimic joints applied
  // to a copy); "Expected qpos length {}, got {}" or "Link {} not found".
  std::expected<std::vector<std::array<double, 3>>, std::string> link_positions(
      std::span<const double> qpos, std::span<const std::string> link_names);
};

// A full joint vector: fixed values, then the variables, then the mimic joints.
std::vector<double> make_qpos(std::uint64_t dof, std::span<const std::uint64_t> idx_pin2fixed,
                              std::span<const double> fixed_qpos,
                              std::span<const std::uint64_t> idx_pin2target,
                              std::span<const double> x, const MimicJointKinematicAdaptor* adaptor);

// The same into q (dof entries, overwritten); no allocation.
void make_qpos_into(std::span<double> q, std::span<const std::uint64_t> idx_pin2fixed,
                    std::span<const double> fixed_qpos, std::span<const std::uint64_t> idx_pin2target,
                    std::span<const double> x, const MimicJointKinematicAdaptor* adaptor);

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

// One owned polymorphic optimizer; only retarget differs between the three.
class Optimizer {
 public:
  virtual ~Optimizer() = default;
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // One frame: the optimised values (opt_dof), the solver's point whatever it reports.
  virtual std::vector<double> retarget(std::span<const double> ref_value,
                                       std::span<const double> fixed_qpos,
                                       std::span<const double> last_qpos) = 0;
  std::uint64_t opt_dof() const;
  std::span<const std::uint64_t> idx_pin2target() const;
  std::span<const std::uint64_t> idx_pin2fixed() const;
  // Solver bounds: each pair widened by 0.001 on both sides.
  void set_joint_limit(std::span<const JointLimitPair> limits);
  void set_adaptor(MimicJointKinematicAdaptor adaptor);
  void apply_adaptor_forward(std::span<double> qpos) const;
  std::vector<std::string> dof_joint_names() const;
  std::vector<std::string> link_names() const;
  std::expected<std::vector<std::array<double, 3>>, std::string> link_positions(
      std::span<const double> qpos, std::span<const std::string> link_names);

  // Objective evaluations and NLopt's result code of the last solve (0 evaluations
  // and result 0 when no solver ran).
  std::uint64_t last_evaluations() const { return last_evaluations_; }
  int last_result() const { return last_result_; }

  OptimizerData data;

 protected:
  explicit Optimizer(OptimizerData data);

  // The cost of one point; gradient (opt_dof entries) is null when not wanted.
  using Objective = double (*)(Optimizer& self, std::span<const double> x, double* gradient);

  // Keeps copies of the frame's fixed values and previous values and sizes the
  // evaluation buffers; called once per frame before the solver runs.
  void prepare_common(std::span<const double> fixed_qpos, std::span<const double> last_qpos);

  // SLSQP under the bounds from last_qpos clamped to them; the point NLopt leaves
  // in x whatever it reports. A variable whose lower bound exceeds its upper bound
  // (NLopt would refuse the whole problem) is held at its start, the upper bound.
  // An exception from the objective stops the solver and is rethrown here.
  std::vector<double> solve(std::span<const double> last_qpos, int max_eval, double ftol_abs,
                            Objective objective);

  // One evaluation's common steps: the joint vector into q_, then forward kinematics.
  void run_forward_kinematics(std::span<const double> x);
  // Target Jacobian of a link for the last forward kinematics, into jac_target_.
  void compute_target_jacobian(std::uint64_t link);
  // Adds the regularizer against this frame's previous values.
  void add_regularizer(double normal_delta, std::span<const double> x, double& cost,
                       double* gradient) const;
  // Aborts unless every link position is below the number of links.
  void check_links(std::span<const std::uint64_t> links) const;

  std::vector<double> frame_fixed_;  // this frame's fixed values
  std::vector<double> frame_last_;   // this frame's previous values (regularizer)
  std::vector<double> q_;            // full joint vector of one evaluation
  Jacobian jac_full_;                // 3 x n, world frame, model order
  Jacobian jac_target_;              // 3 x variables

 private:
  struct SolverDeleter {
    void operator()(nlopt_opt_s* opt) const;
  };
  std::unique_ptr<nlopt_opt_s, SolverDeleter> solver_;
  std::vector<double> solver_lower_;
  std::vector<double> solver_upper_;
  std::uint64_t last_evaluations_ = 0;
  int last_result_ = 0;
};

// The optimizers whose cost compares robot link vectors (task link minus origin link) with
// per-vector targets: vector and DexPilot.
class LinkVectorOptimizer : public Optimizer {
 public:
  std::vector<std::uint64_t> origin_indices;  // per vector: its origin in the computed links
  std::vector<std::uint64_t> task_indices;    // per vector: its task in the computed links
  std::vector<std::uint64_t> link_indices;    // per computed link: its robot link position

 protected:
  using Optimizer::Optimizer;

  // Checks the index lists for this many vectors and sizes the evaluation buffers;
  // targets_ and weights_ are the caller's to fill.
  void prepare_vectors(std::size_t vectors);
  // Sum over vectors of weight * huber_loss(|r - t|) / vectors, then the regularizer. With a
  // gradient, each Jacobian row is added on its own, or the three rows summed first.
  double vector_cost(std::span<const double> x, double* gradient, double huber_delta,
                     double normal_delta, bool sum_rows);

  std::vector<double> targets_;  // 3 per vector
  std::vector<double> weights_;  // per vector

 private:
  std::vector<double> positions_;  // 3 per computed link, world frame
  std::vector<double> gterms_;     // 3 per vector: gradient of its loss term
  std::vector<std::uint32_t> contrib_begin_;  // per computed link: range into the two below
  std::vector<std::uint32_t> contrib_vector_;
  std::vector<double> contrib_sign_;
};

class VectorOptimizer final : public LinkVectorOptimizer {
 public:
  // Aborts with "Link {} not found", then "Joint {} not found in robot".
  static std::unique_ptr<VectorOptimizer> create(RobotWrapper robot,
                                                 std::span<const std::string> target_joint_names,
                                                 std::span<const std::string> origin_link_names,
                                                 std::span<const std::string> task_link_names,
                                                 std::span<const std::uint64_t> human_indices,
                                                 double huber_delta, double normal_delta,
                                                 double scaling_factor);
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;
  // This frame's targets and copies of its values, as retarget prepares them before solving.
  void prepare_frame(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                     std::span<const double> last_qpos);
  // The cost at x for the prepared frame; gradient (opt_dof entries) is overwritten when not null.
  double objective(std::span<const double> x, double* gradient);

  double huber_delta;
  double normal_delta;
  double scaling_factor;

 private:
  using LinkVectorOptimizer::LinkVectorOptimizer;
};

class PositionOptimizer final : public Optimizer {
 public:
  // Aborts with "Link {} not found", then "Joint {} not found in robot".
  static std::unique_ptr<PositionOptimizer> create(RobotWrapper robot,
                                                   std::span<const std::string> target_joint_names,
                                                   std::span<const std::string> target_link_names,
                                                   std::span<const std::uint64_t> human_indices,
                                                   double huber_delta, double normal_delta);
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;
  // This frame's targets and copies of its values, as retarget prepares them before solving.
  void prepare_frame(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                     std::span<const double> last_qpos);
  // The cost at x for the prepared frame; gradient (opt_dof entries) is overwritten when not null.
  double objective(std::span<const double> x, double* gradient);

  std::vector<std::uint64_t> link_indices;
  double huber_delta;
  double normal_delta;

 private:
  using Optimizer::Optimizer;
  std::vector<double> targets_;  // 3 per target link
};

class DexPilotOptimizer final : public LinkVectorOptimizer {
 public:
  // Aborts with "DexPilot requires 2-5 fingers", "Link {} not found", then
  // "Joint {} not found in robot".
  static std::unique_ptr<DexPilotOptimizer> create(
      RobotWrapper robot, std::span<const std::string> target_joint_names,
      std::span<const std::string> finger_tip_link_names, const std::string& wrist_link_name,
      std::optional<std::span<const std::uint64_t>> human_indices, double huber_delta,
      double normal_delta, double project_dist, double escape_dist, double eta1, double eta2,
      double scaling_factor);
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override;
  // The projection update, weights and targets of a frame and copies of its values, as
  // retarget prepares them before solving (so it changes the projection state).
  void prepare_frame(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                     std::span<const double> last_qpos);
  // The cost at x for the prepared frame; gradient (opt_dof entries) is overwritten when not null.
  double objective(std::span<const double> x, double* gradient);
  // This frame's weight and target (3 values) of vector v, after prepare_frame.
  double frame_weight(std::size_t v) const { return weights_.at(v); }
  std::array<double, 3> frame_target(std::size_t v) const {
    return {targets_.at(3 * v), targets_.at(3 * v + 1), targets_.at(3 * v + 2)};
  }

  std::vector<bool> projected;
  std::vector<std::uint64_t> second_stage_j;
  std::vector<std::uint64_t> second_stage_i;
  std::vector<double> projection_lengths;
  double huber_delta;
  double normal_delta;
  double scaling_factor;
  std::uint64_t num_fingers;
  double project_dist;
  double escape_dist;
  double eta1;
  double eta2;

 private:
  using LinkVectorOptimizer::LinkVectorOptimizer;
  std::vector<double> distances_;  // per vector, unscaled human lengths
};

}  // namespace orvel
