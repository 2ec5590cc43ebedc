// The robot's structure resolved once into index form (the tree), the numbers of one
// evaluation (the data), and forward kinematics and link position Jacobians as
// functions over both. The two evaluation functions do no string lookup and no
// allocation; the tree never changes after build().
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "urdf.hpp"

namespace orvel {

// A 3 x n position Jacobian, column-major, one column per movable joint or variable.
using Jacobian = Eigen::Matrix<double, 3, Eigen::Dynamic>;

// One pose per link position.
using PoseList = std::vector<Pose, Eigen::aligned_allocator<Pose>>;

// The model's name maps, read while the tree is resolved and never afterwards.
struct TreeNames {
  const std::unordered_map<std::string, std::uint64_t>& dof_index;
  const std::unordered_map<std::string, std::uint64_t>& link_index;
  const std::unordered_map<std::string, std::string>& child_to_joint;
  const std::unordered_map<std::string, std::vector<std::uint64_t>>& parent_to_joints;
  const std::string& root_link;
};

class KinematicData;

// The forward pass as a table of steps (parents before children) and, per link, the
// movable joints of its chain. Built once; read by forward_kinematics and
// link_position_jacobian only.
class KinematicTree {
 public:
  // A tree without links or joints.
  KinematicTree() = default;

  // Resolves the description (all joints, document order), the movable joints in model
  // order and the model's name maps into index form.
  static KinematicTree build(const UrdfRobot& robot, std::span<const JointSpec> dof_joints,
                             const TreeNames& names);

  // Number of links (the length of every pose list) and of movable joints (n).
  std::size_t link_count() const { return link_count_; }
  std::size_t dof() const { return dof_; }

 private:
  friend class KinematicData;
  friend void forward_kinematics(const KinematicTree& tree, std::span<const double> qpos,
                                 KinematicData& data);
  friend void link_position_jacobian(const KinematicTree& tree, const KinematicData& data,
                                     std::uint64_t link, Eigen::Ref<Jacobian> out);

  enum class MotionKind : std::uint8_t { kNone, kRevolute, kPrismatic };
  // One joint of the forward pass. With R, t = parent_T_joint and a the axis as written,
  // parent_T_child(q) has the rotation c*R + s*R[a]x + (1-c)*(R a)a^T for a rotating joint
  // (R * the axis rotation, expanded so that it is independent of the parent) and the
  // translation t + q*(R a) for a prismatic one. All in the parent link's frame.
  struct Step {
    Eigen::Matrix3d origin_rotation;     // R
    Eigen::Matrix3d origin_cross;        // R [a]x
    Eigen::Matrix3d origin_outer;        // (R a) a^T
    Eigen::Vector3d origin_translation;  // t
    Eigen::Vector3d origin_axis;         // R a
    std::int64_t dof;          // position in model order, or -1 for a joint that takes 0.0
    std::uint64_t child_link;  // link position
    MotionKind kind;
  };
  // One expanded link of the breadth-first pass: its pose is read once for its steps.
  struct Visit {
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

  static MotionKind motion_kind(const std::string& type);
  void build_step_table(const UrdfRobot& robot, const TreeNames& names);
  void build_jacobian_chains(const UrdfRobot& robot, std::span<const JointSpec> dof_joints,
                             const TreeNames& names);

  std::size_t link_count_ = 0;
  std::size_t dof_ = 0;
  std::int64_t root_link_ = -1;  // link position of the root, or -1 when it is no link
  std::vector<Visit> visits_;
  std::vector<Step> steps_;
  std::vector<ChainColumn> chain_columns_;
  std::vector<ChainNode> chain_nodes_;
  std::vector<std::uint64_t> link_chain_start_;  // per link: its node
};

// The numbers of one evaluation, sized once for a tree and reused.
class KinematicData {
 public:
  // Empty lists, for the tree without links.
  KinematicData() = default;

  // One identity pose per link, and the scratch of the forward pass.
  explicit KinematicData(const KinematicTree& tree);

  // world_T_link per link position: the pose cache, in the world frame (the root link's).
  PoseList world_T_link;

 private:
  friend void forward_kinematics(const KinematicTree& tree, std::span<const double> qpos,
                                 KinematicData& data);

  // parent_T_child of one step for the current joint vector, in the parent link's frame.
  struct LocalTransform {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
  };
  std::vector<LocalTransform> parent_T_child_;  // per step
};

// Rewrites data.world_T_link (data made for this tree) for a full joint vector of any
// length, missing entries 0.0. Links the pass does not reach keep their poses.
void forward_kinematics(const KinematicTree& tree, std::span<const double> qpos,
                        KinematicData& data);

// The 3 x n world-frame Jacobian of a link's position from data.world_T_link into a
// caller's 3 x n buffer; no allocation. Aborts when link is not below the number of
// links, or on another column count.
void link_position_jacobian(const KinematicTree& tree, const KinematicData& data,
                            std::uint64_t link, Eigen::Ref<Jacobian> out);

}  // namespace orvel
