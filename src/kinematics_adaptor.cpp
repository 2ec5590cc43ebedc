/*
 * Translates between the full joint vector in model order and the smaller set of optimised
 * variables. from_names resolves names to positions and hands them to from_indices, which also
 * works out how many leading mimic entries are usable. forward_qpos then writes mimic values from
 * their sources, and both backward_jacobian overloads share fold_columns to add mimic columns onto
 * the source's variable. The loops run over the usable entries first and abort afterwards if any
 * entry is left over.
 */
#include "kinematics_adaptor.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "abort.hpp"

namespace orvel {

namespace {

constexpr const char* kMatrixOutOfBounds = "Matrix index out of bounds.";

// For each name, the position of the first entry of `in` equal to it; the first
// name that is missing gives `before` + name + `after`.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> positions_in(
    std::span<const std::string> names, std::span<const std::string> in, std::string_view before,
    std::string_view after) {
  std::vector<std::uint64_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    // A linear search from the front, which is what makes a repeated name resolve to its first
    // entry.
    const auto it = std::find(in.begin(), in.end(), name);
    if (it == in.end()) return std::unexpected(std::string(before) + name + std::string(after));
    out.push_back(static_cast<std::uint64_t>(it - in.begin()));
  }
  return out;
}

}  // namespace

MimicJointKinematicAdaptor MimicJointKinematicAdaptor::from_indices(
    std::vector<std::uint64_t> target_indices, std::vector<std::uint64_t> source_indices,
    std::vector<std::uint64_t> mimic_indices, std::vector<std::uint64_t> source_positions,
    std::span<const double> multipliers, std::span<const double> offsets) {
  MimicJointKinematicAdaptor adaptor;
  adaptor.source_indices_ = std::move(source_indices);
  adaptor.mimic_indices_ = std::move(mimic_indices);
  adaptor.source_positions_ = std::move(source_positions);
  adaptor.target_indices_ = std::move(target_indices);
  adaptor.multipliers_.assign(multipliers.begin(), multipliers.end());
  adaptor.offsets_.assign(offsets.begin(), offsets.end());

  const std::size_t mimics = adaptor.mimic_indices_.size();
  // The shortest list decides, so the loop in forward_qpos can index all four without a test per
  // entry.
  adaptor.forward_complete_ = std::min({mimics, adaptor.source_indices_.size(),
                                        adaptor.multipliers_.size(), adaptor.offsets_.size()});
  std::size_t k = 0;
  const std::size_t listed =
      std::min({mimics, adaptor.source_positions_.size(), adaptor.multipliers_.size()});
  while (k < listed && adaptor.source_positions_[k] < adaptor.target_indices_.size()) ++k;
  // Counting stops at the first bad entry, even if later ones are good: with two variables and
  // source positions 0, 4, 1 the result is 1.
  adaptor.backward_complete_ = k;
  return adaptor;
}

std::expected<MimicJointKinematicAdaptor, std::string> MimicJointKinematicAdaptor::from_names(
    const MimicJoints& mimic, std::span<const std::string> dof_joint_names,
    std::span<const std::string> target_joint_names) {
  auto target_indices =
      positions_in(target_joint_names, dof_joint_names, "Joint ", " not found in robot");
  if (!target_indices) abort_with(target_indices.error());
  // Each list is complete before the next is begun, so the messages come in this order.
  auto source_indices =
      positions_in(mimic.source_joints, dof_joint_names, "Source joint ", " not found");
  if (!source_indices) return std::unexpected(source_indices.error());
  auto mimic_indices =
      positions_in(mimic.mimic_joints, dof_joint_names, "Mimic joint ", " not found");
  if (!mimic_indices) return std::unexpected(mimic_indices.error());
  // Unlike source_indices, these are positions among the variables, that is, output columns of the
  // folded Jacobian.
  auto source_positions = positions_in(mimic.source_joints, target_joint_names, "Source joint ",
                                       " not in target joints");
  if (!source_positions) return std::unexpected(source_positions.error());
  return from_indices(std::move(*target_indices), std::move(*source_indices),
                      std::move(*mimic_indices), std::move(*source_positions), mimic.multipliers,
                      mimic.offsets);
}

void MimicJointKinematicAdaptor::forward_qpos(std::span<double> qpos) const {
  for (std::size_t k = 0; k < forward_complete_; ++k) {
    // Order matters when a source is itself a mimic joint: it must be listed earlier to be read
    // with its new value. From qpos 0.5, 0, 0, joint 1 following joint 0 with multiplier 2 and
    // offset 0.1 becomes 1.1, and joint 2 following joint 1 with multiplier -1 and offset 0
    // becomes -1.1.
    const double value = checked_at(qpos, source_indices_[k]) * multipliers_[k] + offsets_[k];
    checked_at(qpos, mimic_indices_[k]) = value;
  }
  if (forward_complete_ < mimic_indices_.size()) {
    // The entries before stay written; the first list that ends here aborts.
    const std::size_t k = forward_complete_;
    // Called for the abort alone; the count stopped here because at least one of these three lists
    // has no entry k.
    checked_at(source_indices_, k);
    checked_at(multipliers_, k);
    checked_at(offsets_, k);
  }
}

template <typename In, typename Out>
void MimicJointKinematicAdaptor::fold_columns(const In& jacobian, Out& out) const {
  const auto n = static_cast<std::uint64_t>(jacobian.cols());
  for (std::size_t i = 0; i < target_indices_.size(); ++i) {
    const std::uint64_t column = target_indices_[i];
    if (column >= n) abort_with(kMatrixOutOfBounds);
    // Plain assignment has to come before the additions below, because the output's previous
    // contents are undefined or left from an earlier call.
    out.col(static_cast<Eigen::Index>(i)) = jacobian.col(static_cast<Eigen::Index>(column));
  }
  for (std::size_t k = 0; k < backward_complete_; ++k) {
    const std::uint64_t column = mimic_indices_[k];
    if (column >= n) abort_with(kMatrixOutOfBounds);
    // Chain rule for value = multiplier * source + offset: the offset vanishes and the mimic
    // column is scaled. With multiplier 0.5, a source entry of 3 and a mimic entry of 4 give 5.
    // Several mimics of one source accumulate. The source position needs no test, as
    // backward_complete_ covers only positions below the variable count.
    out.col(static_cast<Eigen::Index>(source_positions_[k])) +=
        multipliers_[k] * jacobian.col(static_cast<Eigen::Index>(column));
  }
  if (backward_complete_ < mimic_indices_.size()) {
    // A list that ends here aborts first; otherwise the source position is no variable.
    const std::size_t k = backward_complete_;
    checked_at(source_positions_, k);
    checked_at(multipliers_, k);
    abort_with(kMatrixOutOfBounds);
  }
}

Eigen::MatrixXd MimicJointKinematicAdaptor::backward_jacobian(
    const Eigen::Ref<const Eigen::MatrixXd>& jacobian) const {
  // Eigen leaves this storage uninitialised; fold_columns assigns each column before adding to it.
  Eigen::MatrixXd out(jacobian.rows(), static_cast<Eigen::Index>(target_indices_.size()));
  fold_columns(jacobian, out);
  return out;
}

// The two buffers must not overlap, since output columns are written while input columns are still
// to be read.
void MimicJointKinematicAdaptor::backward_jacobian(const Eigen::Ref<const Jacobian>& jacobian,
                                                   Eigen::Ref<Jacobian> out) const {
  // Tested up front because fold_columns checks input columns only, and Eigen's own range
  // assertions vanish under NDEBUG.
  if (out.cols() != static_cast<Eigen::Index>(target_indices_.size()))
    abort_with(kMatrixOutOfBounds);
  fold_columns(jacobian, out);
}

}  // namespace orvel
