// Mimic joints: fills their values into a full joint vector and folds their
// Jacobian columns onto the optimised variables they follow.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "robot_wrapper.hpp"
#include "urdf.hpp"

namespace orvel {

class MimicJointKinematicAdaptor {
 public:
  // Takes the index lists over and copies the two double lists; nothing is tested.
  static MimicJointKinematicAdaptor from_indices(std::vector<std::uint64_t> target_indices,
                                                 std::vector<std::uint64_t> source_indices,
                                                 std::vector<std::uint64_t> mimic_indices,
                                                 std::vector<std::uint64_t> source_positions,
                                                 std::span<const double> multipliers,
                                                 std::span<const double> offsets);

  // The adaptor of a description's mimic relations over the movable joints (model order)
  // and the optimised ones: "Source joint {} not found", "Mimic joint {} not found" or
  // "Source joint {} not in target joints", checked in this order, list by list; a name
  // stands for the first equal entry. Aborts with "Joint {} not found in robot" for a
  // target joint that is not movable.
  [[nodiscard]] static std::expected<MimicJointKinematicAdaptor, std::string> from_names(
      const MimicJoints& mimic, std::span<const std::string> dof_joint_names,
      std::span<const std::string> target_joint_names);

  // Per mimic joint: the model position of its source.
  const std::vector<std::uint64_t>& source_indices() const { return source_indices_; }
  // Per mimic joint: its own model position.
  const std::vector<std::uint64_t>& mimic_indices() const { return mimic_indices_; }
  // Per mimic joint: the variable of its source.
  const std::vector<std::uint64_t>& source_positions() const { return source_positions_; }
  // Per variable: its model position.
  const std::vector<std::uint64_t>& target_indices() const { return target_indices_; }
  // Per mimic joint: value = multiplier * source + offset.
  const std::vector<double>& multipliers() const { return multipliers_; }
  const std::vector<double>& offsets() const { return offsets_; }

  // qpos[mimic] = qpos[source] * multiplier + offset, sequentially in place.
  // Aborts on an index past qpos or a per-mimic list shorter than mimic_indices.
  void forward_qpos(std::span<double> qpos) const;

  // Any rows x n (model order) in, rows x m (variables) out.
  // Aborts with "Matrix index out of bounds." on a column or position out of range.
  Eigen::MatrixXd backward_jacobian(const Eigen::Ref<const Eigen::MatrixXd>& jacobian) const;

  // The same for 3 rows into a caller's 3 x m buffer; no allocation.
  void backward_jacobian(const Eigen::Ref<const Jacobian>& jacobian,
                         Eigen::Ref<Jacobian> out) const;

 private:
  template <typename In, typename Out>
  void fold_columns(const In& jacobian, Out& out) const;

  std::vector<std::uint64_t> source_indices_;
  std::vector<std::uint64_t> mimic_indices_;
  std::vector<std::uint64_t> source_positions_;
  std::vector<std::uint64_t> target_indices_;
  std::vector<double> multipliers_;
  std::vector<double> offsets_;
  // Mimic joints, counted from the first, whose list entries forward_qpos and
  // backward_jacobian read are all present (and, for the latter, whose source position
  // is a variable); found once here, so that a call checks only what its arguments decide.
  std::size_t forward_complete_ = 0;
  std::size_t backward_complete_ = 0;
};

}  // namespace orvel
