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

// A link Jacobian (>= 3 rows, model order) reduced to 3 x opt_dof over the variables.
// Aborts with "Matrix slicing out of bounds." or "Matrix index out of bounds.".
Jacobian target_jacobian(const Eigen::Ref<const Eigen::MatrixXd>& jacobian, std::uint64_t opt_dof,
                         std::span<const std::uint64_t> idx_pin2target,
                         const MimicJointKinematicAdaptor* adaptor);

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

  OptimizerData data;

 protected:
  explicit Optimizer(OptimizerData data);
};

class VectorOptimizer final : public Optimizer {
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

  std::vector<std::uint64_t> origin_indices;
  std::vector<std::uint64_t> task_indices;
  std::vector<std::uint64_t> link_indices;
  double huber_delta;
  double normal_delta;
  double scaling_factor;

 private:
  using Optimizer::Optimizer;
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

  std::vector<std::uint64_t> link_indices;
  double huber_delta;
  double normal_delta;

 private:
  using Optimizer::Optimizer;
};

class DexPilotOptimizer final : public Optimizer {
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

  std::vector<std::uint64_t> origin_indices;
  std::vector<std::uint64_t> task_indices;
  std::vector<std::uint64_t> link_indices;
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
  using Optimizer::Optimizer;
};

}  // namespace orvel
