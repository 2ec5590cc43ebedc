// Mimic joints: fills their values into a full joint vector and folds their
// Jacobian columns onto the optimised variables they follow.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

#include "robot_wrapper.hpp"

namespace orvel {

struct MimicJointKinematicAdaptor {
  std::vector<std::uint64_t> source_indices;    // per mimic joint: model position of its source
  std::vector<std::uint64_t> mimic_indices;     // per mimic joint: its own model position
  std::vector<std::uint64_t> source_positions;  // per mimic joint: its source's variable
  std::vector<std::uint64_t> target_indices;    // per variable: its model position
  std::vector<double> multipliers;
  std::vector<double> offsets;

  // Takes the index lists over and copies the two double lists; nothing is tested.
  static MimicJointKinematicAdaptor from_indices(std::vector<std::uint64_t> target_indices,
                                                 std::vector<std::uint64_t> source_indices,
                                                 std::vector<std::uint64_t> mimic_indices,
                                                 std::vector<std::uint64_t> source_positions,
                                                 std::span<const double> multipliers,
                                                 std::span<const double> offsets);

  // qpos[mimic] = qpos[source] * multiplier + offset, sequentially in place.
  // Aborts on an index past qpos or a per-mimic list shorter than mimic_indices.
  void forward_qpos(std::span<double> qpos) const;

  // Any rows x n (model order) in, rows x m (variables) out.
  // Aborts with "Matrix index out of bounds." on a column or position out of range.
  Eigen::MatrixXd backward_jacobian(const Eigen::Ref<const Eigen::MatrixXd>& jacobian) const;

  // The same for 3 rows into a caller's 3 x m buffer; no allocation.
  void backward_jacobian(const Eigen::Ref<const Jacobian>& jacobian, Eigen::Ref<Jacobian> out) const;
};

}  // namespace orvel
