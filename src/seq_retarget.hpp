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

class SeqRetargeting {
 public:
  // Takes the three over; the warm start is the limit midpoints. joint_limits has one pair
  // per optimised variable.
  static SeqRetargeting create(std::unique_ptr<Optimizer> optimizer, std::optional<LPFilter> filter,
                               std::vector<JointLimitPair> joint_limits);

  // One frame: a full joint vector in model order (filtered when there is a filter).
  std::vector<double> retarget(std::span<const double> ref_value,
                               std::span<const double> fixed_qpos);
  // The warm start back to the limit midpoints; the filter keeps its state.
  void reset();
  // The full joint vector of the warm start; absent fixed values leave fixed joints 0.0.
  std::vector<double> get_qpos(std::optional<std::span<const double>> fixed_qpos) const;
  // The warm start from a full joint vector; entries past its end keep their value.
  void set_qpos(std::span<const double> robot_qpos);

  // The owned optimizer; link_positions needs it for writing (it rewrites the pose cache).
  const Optimizer& optimizer() const { return *optimizer_; }
  Optimizer& optimizer() { return *optimizer_; }
  // Per optimised variable: its limit pair.
  const std::vector<JointLimitPair>& joint_limits() const { return joint_limits_; }
  // The warm start, per optimised variable.
  const std::vector<double>& last_qpos() const { return last_qpos_; }
  const std::optional<LPFilter>& filter() const { return filter_; }

 private:
  SeqRetargeting(std::unique_ptr<Optimizer> optimizer, std::optional<LPFilter> filter,
                 std::vector<JointLimitPair> joint_limits);

  std::unique_ptr<Optimizer> optimizer_;
  std::vector<JointLimitPair> joint_limits_;
  std::vector<double> last_qpos_;
  std::optional<LPFilter> filter_;
};

}  // namespace orvel
