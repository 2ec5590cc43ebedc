// The robot's kinematic model: the description it was built from, the movable joints
// in model order, their limit pairs, the name maps, and the pose cache. Its tree and
// per-evaluation data (kinematic_tree.hpp) are built once in create(); the two
// kinematics operations forward to the functions over them.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kinematic_tree.hpp"
#include "urdf.hpp"

namespace orvel {

// [lower, upper]; [-kUnlimitedBound, kUnlimitedBound] stands for an unlimited joint.
using JointLimitPair = std::array<double, 2>;

// Orders the movable joints (document order in) into model order: dummy joints,
// then the preferred-name table that applies, then the rest in document order.
std::vector<JointSpec> reorder_dof_joints_like_pinocchio(std::vector<JointSpec> joints);

class RobotWrapper {
 public:
  // A model without links or joints, to be replaced by one from create().
  RobotWrapper() = default;

  // Builds the model, or "No root link found".
  [[nodiscard]] static std::expected<RobotWrapper, std::string> create(UrdfRobot robot);

  // The description as taken over: links and all joints in document order.
  const UrdfRobot& robot() const { return robot_; }
  // The movable joints in model order; their number is n.
  const std::vector<JointSpec>& dof_joints() const { return dof_joints_; }
  // Movable joint name to its position in model order (the last of equal names).
  const std::unordered_map<std::string, std::uint64_t>& dof_index() const { return dof_index_; }
  // Link name to its position in robot().links and link_poses() (the last of equal names).
  const std::unordered_map<std::string, std::uint64_t>& link_index() const { return link_index_; }
  // Link name to the name of the last joint in document order whose child it is.
  const std::unordered_map<std::string, std::string>& child_to_joint() const {
    return child_to_joint_;
  }
  // One [lower, upper] pair per movable joint, in model order.
  const std::vector<JointLimitPair>& joint_limits() const { return joint_limits_; }
  // world_T_link per link position, from the last forward kinematics call (identities before).
  const PoseList& link_poses() const { return data_.world_T_link; }
  // The name of the root link.
  const std::string& root_link() const { return root_link_; }
  // Link name to the positions in robot().joints of the joints it is the parent of, ascending.
  const std::unordered_map<std::string, std::vector<std::uint64_t>>& parent_to_joints() const {
    return parent_to_joints_;
  }
  // The index form of the structure, for the functions of kinematic_tree.hpp.
  const KinematicTree& tree() const { return tree_; }

  // Number of movable joints (n).
  std::size_t dof() const { return dof_joints_.size(); }

  // Rewrites link_poses for a full joint vector of any length (missing entries 0.0).
  void compute_forward_kinematics(std::span<const double> qpos) {
    forward_kinematics(tree_, qpos, data_);
  }

  // The 3 x n world-frame Jacobian of a link's position, from the cached poses.
  // Aborts when link is not below the number of links.
  Jacobian compute_single_link_position_jacobian_cached(std::uint64_t link) const;

  // The same into a caller's 3 x n buffer; no allocation. Aborts on another column count.
  void compute_single_link_position_jacobian_cached(std::uint64_t link,
                                                    Eigen::Ref<Jacobian> out) const {
    link_position_jacobian(tree_, data_, link, out);
  }

  // The world position of a link from the pose cache (no bounds check).
  Eigen::Vector3d cached_link_position(std::uint64_t link) const {
    return data_.world_T_link[link].block<3, 1>(0, 3);
  }

 private:
  void index_names();

  UrdfRobot robot_;
  std::vector<JointSpec> dof_joints_;
  std::unordered_map<std::string, std::uint64_t> dof_index_;
  std::unordered_map<std::string, std::uint64_t> link_index_;
  std::unordered_map<std::string, std::string> child_to_joint_;
  std::vector<JointLimitPair> joint_limits_;
  std::string root_link_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> parent_to_joints_;
  KinematicTree tree_;
  KinematicData data_;  // the pose cache and the forward pass's scratch
};

}  // namespace orvel
