// The robot's kinematic model: movable joints in model order, limit pairs, name
// maps, the pose cache, forward kinematics and link position Jacobians. The tree
// is also resolved once into index form so that the per-evaluation calls do no
// string lookup and no allocation.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "urdf.hpp"

namespace orvel {

// [lower, upper]; [-10000, 10000] stands for an unlimited joint.
using JointLimitPair = std::array<double, 2>;

// A 3 x n position Jacobian, column-major, one column per movable joint or variable.
using Jacobian = Eigen::Matrix<double, 3, Eigen::Dynamic>;

// Orders the movable joints (document order in) into model order: dummy joints,
// then the preferred-name table that applies, then the rest in document order.
std::vector<JointSpec> reorder_dof_joints_like_pinocchio(std::vector<JointSpec> joints);

struct RobotWrapper {
  UrdfRobot robot;
  std::vector<JointSpec> dof_joints;
  std::unordered_map<std::string, std::uint64_t> dof_index;
  std::unordered_map<std::string, std::uint64_t> link_index;
  std::unordered_map<std::string, std::string> child_to_joint;
  std::vector<JointLimitPair> joint_limits;
  // world_T_link per entry of robot.links: the pose cache.
  std::vector<Pose, Eigen::aligned_allocator<Pose>> link_poses;
  std::string root_link;
  std::unordered_map<std::string, std::vector<std::uint64_t>> parent_to_joints;

  // Builds the model, or "No root link found".
  static std::expected<RobotWrapper, std::string> create(UrdfRobot robot);

  // Number of movable joints (n).
  std::size_t dof() const { return dof_joints.size(); }

  // Rewrites link_poses for a full joint vector of any length (missing entries 0.0).
  void compute_forward_kinematics(std::span<const double> qpos);

  // The 3 x n world-frame Jacobian of a link's position, from the cached poses.
  // Aborts when link is not below the number of links.
  Jacobian compute_single_link_position_jacobian_cached(std::uint64_t link) const;

  // The same into a caller's 3 x n buffer; no allocation. Aborts on another column count.
  void compute_single_link_position_jacobian_cached(std::uint64_t link,
                                                    Eigen::Ref<Jacobian> out) const;

  // The world position of a link from the pose cache (no bounds check).
  Eigen::Vector3d cached_link_position(std::uint64_t link) const {
    return link_poses[link].block<3, 1>(0, 3);
  }

  // Index form of the tree, resolved once in create() and read only by the two
  // calls above; its layout is private to robot_wrapper.cpp.
  enum class MotionKind : std::uint8_t { kNone, kRevolute, kPrismatic };
  // One joint of the forward pass. With R, t = parent_T_joint and a the axis as written,
  // parent_T_child(q) has the rotation c*R + s*R[a]x + (1-c)*(R a)a^T for a rotating joint
  // (R * the axis rotation, expanded so that it is independent of the parent) and the
  // translation t + q*(R a) for a prismatic one.
  struct KinematicStep {
    Eigen::Matrix3d origin_rotation;  // R
    Eigen::Matrix3d origin_cross;     // R [a]x
    Eigen::Matrix3d origin_outer;     // (R a) a^T
    Eigen::Vector3d origin_translation;
    Eigen::Vector3d origin_axis;      // R a
    std::int64_t dof;                 // position in model order, or -1 for a joint that takes 0.0
    std::uint64_t child_link;         // position in link_poses
    MotionKind kind;
  };
  // parent_T_child of one step for the current joint vector; scratch sized once.
  struct LocalTransform {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
  };
  // One expanded link of the breadth-first pass: its pose is read once for its steps.
  struct KinematicVisit {
    std::uint64_t parent_link;
    std::uint64_t first_step;
    std::uint64_t end_step;
  };
  // A movable joint that gives a Jacobian column; origin_* is parent_T_joint.
  struct ChainColumn {
    Eigen::Vector3d origin_axis;         // parent-link frame: origin rotation * axis
    Eigen::Vector3d origin_translation;  // parent-link frame
    std::uint64_t dof;
    std::uint64_t parent_link;
    MotionKind kind;
  };
  // One step of the Jacobian's chain walk (per interned link name): the columns of the
  // joint that ends in it, and the name the walk moves on to.
  struct ChainNode {
    std::uint64_t first_column;
    std::uint64_t end_column;
    std::int64_t next;
  };
  std::int64_t root_link_index_ = -1;
  std::vector<KinematicVisit> fk_visits_;
  std::vector<KinematicStep> fk_steps_;
  std::vector<LocalTransform> fk_local_;
  std::vector<ChainColumn> chain_columns_;
  std::vector<ChainNode> chain_nodes_;
  std::vector<std::uint64_t> link_chain_start_;  // per link: its node
};

}  // namespace orvel
