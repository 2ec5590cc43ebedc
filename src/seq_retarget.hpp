// The sequential retargeter: warm start carried between frames, full joint
// vector assembly and the optional low-pass filter.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "filter.hpp"
#include "optimizer.hpp"

namespace orvel {

struct SeqRetargeting {
  std::unique_ptr<Optimizer> optimizer;
  std::vector<JointLimitPair> joint_limits;  // per optimised variable
  std::vector<double> last_qpos;             // the warm start, per optimised variable
  std::optional<LPFilter> filter;

  // Takes the three over; the warm start is the limit midpoints.
  static SeqRetargeting create(std::unique_ptr<Optimizer> optimizer, std::optional<LPFilter> filter,
                               std::vector<JointLimitPair> joint_limits);

  // One frame: a full joint vector in model order (filtered when there is a filter).
  std::vector<double> retarget(std::span<const double> ref_value, std::span<const double> fixed_qpos);
  // The warm start back to the limit midpoints; the filter keeps its state.
  void reset();
  // The full joint vector of the warm start; absent fixed values leave fixed joints 0.0.
  std::vector<double> get_qpos(std::optional<std::span<const double>> fixed_qpos) const;
  // The warm start from a full joint vector; entries past its end keep their value.
  void set_qpos(std::span<const double> robot_qpos);
};

}  // namespace orvel
