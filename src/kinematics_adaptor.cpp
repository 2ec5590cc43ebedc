#include "kinematics_adaptor.hpp"

#include <utility>

#include "abort.hpp"

namespace orvel {

namespace {

constexpr const char* kMatrixOutOfBounds = "Matrix index out of bounds.";

template <typename In, typename Out>
void fold_columns(const MimicJointKinematicAdaptor& adaptor, const In& jacobian, Out& out) {
  const auto n = static_cast<std::uint64_t>(jacobian.cols());
  const auto m = static_cast<std::uint64_t>(adaptor.target_indices.size());
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint64_t column = adaptor.target_indices[i];
    if (column >= n) abort_with(kMatrixOutOfBounds);
    out.col(static_cast<Eigen::Index>(i)) = jacobian.col(static_cast<Eigen::Index>(column));
  }
  for (std::size_t k = 0; k < adaptor.mimic_indices.size(); ++k) {
    const std::uint64_t position = checked_at(adaptor.source_positions, k);
    const double multiplier = checked_at(adaptor.multipliers, k);
    const std::uint64_t column = adaptor.mimic_indices[k];
    if (column >= n || position >= m) abort_with(kMatrixOutOfBounds);
    out.col(static_cast<Eigen::Index>(position)) +=
        multiplier * jacobian.col(static_cast<Eigen::Index>(column));
  }
}

}  // namespace

MimicJointKinematicAdaptor MimicJointKinematicAdaptor::from_indices(
    std::vector<std::uint64_t> target_indices, std::vector<std::uint64_t> source_indices,
    std::vector<std::uint64_t> mimic_indices, std::vector<std::uint64_t> source_positions,
    std::span<const double> multipliers, std::span<const double> offsets) {
  MimicJointKinematicAdaptor adaptor;
  adaptor.source_indices = std::move(source_indices);
  adaptor.mimic_indices = std::move(mimic_indices);
  adaptor.source_positions = std::move(source_positions);
  adaptor.target_indices = std::move(target_indices);
  adaptor.multipliers.assign(multipliers.begin(), multipliers.end());
  adaptor.offsets.assign(offsets.begin(), offsets.end());
  return adaptor;
}

void MimicJointKinematicAdaptor::forward_qpos(std::span<double> qpos) const {
  for (std::size_t k = 0; k < mimic_indices.size(); ++k) {
    const std::uint64_t source = checked_at(source_indices, k);
    const double multiplier = checked_at(multipliers, k);
    const double offset = checked_at(offsets, k);
    const double value = checked_at(qpos, source) * multiplier + offset;
    checked_at(qpos, mimic_indices[k]) = value;
  }
}

Eigen::MatrixXd MimicJointKinematicAdaptor::backward_jacobian(
    const Eigen::Ref<const Eigen::MatrixXd>& jacobian) const {
  Eigen::MatrixXd out(jacobian.rows(), static_cast<Eigen::Index>(target_indices.size()));
  fold_columns(*this, jacobian, out);
  return out;
}

void MimicJointKinematicAdaptor::backward_jacobian(const Eigen::Ref<const Jacobian>& jacobian,
                                                   Eigen::Ref<Jacobian> out) const {
  if (out.cols() != static_cast<Eigen::Index>(target_indices.size())) abort_with(kMatrixOutOfBounds);
  fold_columns(*this, jacobian, out);
}

}  // namespace orvel
