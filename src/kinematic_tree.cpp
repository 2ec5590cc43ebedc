/*
 * Resolves a robot description keyed by names into index tables, then computes link poses and
 * position Jacobians from those tables. build() makes two separate structures: the steps and
 * visits that forward_kinematics replays from the root outwards, and the name chains that
 * link_position_jacobian follows from a link back towards the root. The numbers of an evaluation
 * sit in KinematicData, whose lists are sized by the tree it was constructed from, so the two must
 * be used as a pair. forward_kinematics has to run first, because the Jacobian reads the poses
 * left in world_T_link.
 */
#include "kinematic_tree.hpp"

#include <Eigen/Geometry>

#include <cassert>
#include <cmath>
#include <deque>
#include <string_view>
#include <utility>

#include "abort.hpp"

namespace orvel {

namespace {

std::int64_t find_link(const TreeNames& names, const std::string& name) {
  const auto it = names.link_index.find(name);
  return it == names.link_index.end() ? -1 : static_cast<std::int64_t>(it->second);
}

}  // namespace

// Every type not listed, fixed included, maps to kNone: such a joint contributes only its origin
// transform and gets no Jacobian column.
KinematicTree::MotionKind KinematicTree::motion_kind(const std::string& type) {
  if (type == "revolute" || type == "continuous") return MotionKind::kRevolute;
  if (type == "prismatic") return MotionKind::kPrismatic;
  return MotionKind::kNone;
}

KinematicTree KinematicTree::build(const UrdfRobot& robot, std::span<const JointSpec> dof_joints,
                                   const TreeNames& names) {
  KinematicTree tree;
  tree.link_count_ = robot.links.size();
  tree.dof_ = dof_joints.size();
  tree.root_link_ = find_link(names, names.root_link);
  tree.build_step_table(robot, names);
  tree.build_jacobian_chains(robot, dof_joints, names);
  return tree;
}

// Breadth-first pass from the root, resolved to steps. Each link is expanded at most
// once, which bounds the pass on graphs that are not trees (cycles, a link that is the
// child of two joints); on a tree it changes nothing.
void KinematicTree::build_step_table(const UrdfRobot& robot, const TreeNames& names) {
  const auto& joints = robot.joints;
  std::vector<bool> expanded(robot.links.size(), false);
  std::deque<std::string_view> queue{names.root_link};
  while (!queue.empty()) {
    const std::string_view name = queue.front();
    queue.pop_front();
    const auto link_it = names.link_index.find(std::string(name));
    if (link_it == names.link_index.end()) continue;
    const auto joints_it = names.parent_to_joints.find(std::string(name));
    if (joints_it == names.parent_to_joints.end()) continue;
    if (expanded[link_it->second]) continue;
    expanded[link_it->second] = true;
    Visit visit{link_it->second, steps_.size(), 0};
    for (const std::uint64_t k : joints_it->second) {
      const JointSpec& joint = joints[k];
      const std::int64_t child = find_link(names, joint.child);
      // A child name that is no link gets no step. It is still queued below and then dropped at
      // the link lookup.
      if (child >= 0) {
        Step step;
        const Eigen::Matrix3d rotation = joint.origin.topLeftCorner<3, 3>();
        const Eigen::Vector3d& a = joint.axis;
        Eigen::Matrix3d cross;
        // The matrix form of the cross product: cross * v equals a x v. For a = (0, 0, 1) it turns
        // (1, 0, 0) into (0, 1, 0).
        cross << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
        step.origin_rotation = rotation;
        step.origin_cross = rotation * cross;
        step.origin_axis = rotation * a;
        // The expanded formula yields a rotation only for an axis of unit length; the axis is
        // taken as given.
        step.origin_outer = step.origin_axis * a.transpose();
        step.origin_translation = joint.origin.topRightCorner<3, 1>();
        // -1 makes the forward pass use 0.0. It stays for a fixed joint, even when dof_index knows
        // its name through another joint, and for a joint that dof_index does not list.
        step.dof = -1;
        if (joint.joint_type != "fixed") {
          const auto dof_it = names.dof_index.find(joint.name);
          if (dof_it != names.dof_index.end()) step.dof = static_cast<std::int64_t>(dof_it->second);
        }
        step.child_link = static_cast<std::uint64_t>(child);
        step.kind = motion_kind(joint.joint_type);
        steps_.push_back(step);
      }
      queue.push_back(joint.child);
    }
    visit.end_step = steps_.size();
    if (visit.end_step > visit.first_step) visits_.push_back(visit);
  }
}

// The Jacobian's walk over names: from a link name to the joint ending in it and on to
// that joint's parent. Columns are grouped by joint name, since the walk collects names
// and every movable joint of a collected name gets its column.
void KinematicTree::build_jacobian_chains(const UrdfRobot& robot,
                                          std::span<const JointSpec> dof_joints,
                                          const TreeNames& names) {
  const auto& links = robot.links;
  const auto& joints = robot.joints;
  std::unordered_map<std::string_view, std::vector<std::uint64_t>> dof_by_name;
  for (std::size_t j = 0; j < dof_joints.size(); ++j) {
    const JointSpec& joint = dof_joints[j];
    const MotionKind kind = motion_kind(joint.joint_type);
    // A column needs its parent link's pose at evaluation, so a joint whose parent is no link is
    // left out. This filter also keeps -1 from reaching the cast of find_link's result below.
    if (kind == MotionKind::kNone || find_link(names, joint.parent) < 0) continue;
    dof_by_name[joint.name].push_back(j);
  }
  std::unordered_map<std::string_view, std::size_t> first_joint;
  for (std::size_t k = 0; k < joints.size(); ++k) first_joint.emplace(joints[k].name, k);

  std::unordered_map<std::string_view, std::uint64_t> node_ids;
  std::vector<std::string_view> node_names;
  const auto intern = [&](std::string_view name) {
    const auto [it, inserted] = node_ids.emplace(name, node_names.size());
    if (inserted) node_names.push_back(name);
    return it->second;
  };
  // Links are numbered first, then parent names that no link carries. Interning the parents too is
  // what makes each node_ids.at(joint.parent) below succeed.
  for (const LinkSpec& link : links) intern(link.name);
  for (const JointSpec& joint : joints) intern(joint.parent);

  std::unordered_map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> column_ranges;
  // The default is the end of a walk: no columns and no successor. It remains for a name in which
  // no joint ends, such as a tree's root.
  chain_nodes_.assign(node_names.size(), ChainNode{0, 0, -1});
  for (std::size_t v = 0; v < node_names.size(); ++v) {
    const auto child_it = names.child_to_joint.find(std::string(node_names[v]));
    if (child_it == names.child_to_joint.end()) continue;
    const std::string_view joint_name = child_it->second;
    auto range_it = column_ranges.find(joint_name);
    if (range_it == column_ranges.end()) {
      // For links base, a, b with a revolute joint from base to a and a fixed one from a to b,
      // node a gets columns [0, 1) and next = base, node b the empty range [1, 1) and next = a. A
      // walk from b therefore passes the fixed joint without a column and finds column 0 at a.
      const std::uint64_t first = chain_columns_.size();
      if (const auto dofs = dof_by_name.find(joint_name); dofs != dof_by_name.end()) {
        for (const std::uint64_t j : dofs->second) {
          const JointSpec& joint = dof_joints[j];
          ChainColumn column;
          column.origin_axis = joint.origin.topLeftCorner<3, 3>() * joint.axis;
          column.origin_translation = joint.origin.topRightCorner<3, 1>();
          column.dof = j;
          column.parent_link = static_cast<std::uint64_t>(find_link(names, joint.parent));
          column.kind = motion_kind(joint.joint_type);
          chain_columns_.push_back(column);
        }
      }
      range_it = column_ranges.emplace(joint_name, std::pair{first, chain_columns_.size()}).first;
    }
    ChainNode& node = chain_nodes_[v];
    node.first_column = range_it->second.first;
    node.end_column = range_it->second.second;
    // at() throws when child_to_joint names a joint that the description does not contain, so the
    // maps must belong to the same robot.
    const JointSpec& joint = joints[first_joint.at(joint_name)];
    if (joint.parent != node_names[v]) {
      node.next = static_cast<std::int64_t>(node_ids.at(joint.parent));
    }
  }

  link_chain_start_.resize(links.size());
  for (std::size_t l = 0; l < links.size(); ++l) link_chain_start_[l] = node_ids.at(links[l].name);
}

// The identity poses matter for links the pass does not reach, and for the parts of a pose that
// forward_kinematics does not write.
KinematicData::KinematicData(const KinematicTree& tree)
    : world_T_link(tree.link_count_, Pose::Identity()), parent_T_child_(tree.steps_.size()) {}

void forward_kinematics(const KinematicTree& tree, std::span<const double> qpos,
                        KinematicData& data) {
  using MotionKind = KinematicTree::MotionKind;
  assert(data.world_T_link.size() == tree.link_count_ &&
         data.parent_T_child_.size() == tree.steps_.size());  // data made for this tree
  PoseList& world_T_link = data.world_T_link;
  if (tree.root_link_ >= 0) {
    // Reset on each call: in a cycle a step also writes the root, and the next evaluation would
    // otherwise start from that pose.
    world_T_link[static_cast<std::size_t>(tree.root_link_)] = Pose::Identity();
  }
  // The joint-local transforms first: none depends on a parent, so the trigonometry
  // stays off the chain of dependent products below.
  const std::size_t n = qpos.size();
  for (std::size_t s = 0; s < tree.steps_.size(); ++s) {
    const KinematicTree::Step& step = tree.steps_[s];
    KinematicData::LocalTransform& local = data.parent_T_child_[s];
    const double q = (step.dof >= 0 && static_cast<std::size_t>(step.dof) < n)
                         ? qpos[static_cast<std::size_t>(step.dof)]
                         : 0.0;
    switch (step.kind) {
      case MotionKind::kRevolute: {
        const double sine = std::sin(q);
        const double cosine = std::cos(q);
        // At q = 0 this is R alone. With R = I, a = (0, 0, 1) and q = pi/2 the cosine term
        // vanishes and the other two turn (1, 0, 0) into (0, 1, 0).
        local.rotation = cosine * step.origin_rotation + sine * step.origin_cross +
                         (1.0 - cosine) * step.origin_outer;
        local.translation = step.origin_translation;
        break;
      }
      case MotionKind::kPrismatic:
        local.rotation = step.origin_rotation;
        local.translation = step.origin_translation + q * step.origin_axis;
        break;
      case MotionKind::kNone:
        local.rotation = step.origin_rotation;
        local.translation = step.origin_translation;
        break;
    }
  }
  // Breadth-first order puts a link's own step before the visit that expands it, so on a tree the
  // parent's pose is already final here.
  for (const KinematicTree::Visit& visit : tree.visits_) {
    // Copied once: a step may write its own parent (a self-loop).
    const Eigen::Matrix3d world_R_parent = world_T_link[visit.parent_link].topLeftCorner<3, 3>();
    const Eigen::Vector3d world_p_parent = world_T_link[visit.parent_link].topRightCorner<3, 1>();
    for (std::uint64_t s = visit.first_step; s < visit.end_step; ++s) {
      const KinematicData::LocalTransform& parent_T_child = data.parent_T_child_[s];
      Pose& world_T_child = world_T_link[tree.steps_[s].child_link];
      world_T_child.topLeftCorner<3, 3>().noalias() = world_R_parent * parent_T_child.rotation;
      world_T_child.topRightCorner<3, 1>().noalias() = world_R_parent * parent_T_child.translation;
      world_T_child.topRightCorner<3, 1>() += world_p_parent;
    }
  }
}

void link_position_jacobian(const KinematicTree& tree, const KinematicData& data,
                            std::uint64_t link, Eigen::Ref<Jacobian> out) {
  if (link >= tree.link_count_) abort_index(link, tree.link_count_);
  if (out.cols() != static_cast<Eigen::Index>(tree.dof_)) {
    abort_with("Jacobian buffer has " + std::to_string(out.cols()) + " columns, expected " +
               std::to_string(tree.dof_));
  }
  assert(data.world_T_link.size() == tree.link_count_);  // data made for this tree
  // Columns of joints off the link's chain stay zero, since moving those joints does not move the
  // link.
  out.setZero();
  const PoseList& world_T_link = data.world_T_link;
  const Eigen::Vector3d p = world_T_link[link].topRightCorner<3, 1>();
  // A walk longer than the number of names has met every name of a cycle; going on
  // would only rewrite the same columns.
  std::int64_t v = static_cast<std::int64_t>(tree.link_chain_start_[link]);
  for (std::size_t steps = 0; v >= 0 && steps < tree.chain_nodes_.size(); ++steps) {
    const KinematicTree::ChainNode& node = tree.chain_nodes_[static_cast<std::size_t>(v)];
    for (std::uint64_t c = node.first_column; c < node.end_column; ++c) {
      const KinematicTree::ChainColumn& column = tree.chain_columns_[c];
      const Pose& world_T_parent = world_T_link[column.parent_link];
      // The joint's frame before its own motion, in the world frame.
      const Eigen::Vector3d a = world_T_parent.topLeftCorner<3, 3>() * column.origin_axis;
      const Eigen::Vector3d pj = world_T_parent.topLeftCorner<3, 3>() * column.origin_translation +
                                 world_T_parent.topRightCorner<3, 1>();
      if (column.kind == KinematicTree::MotionKind::kRevolute) {
        // With p - pj = (1, 0, 0) and a = (0, 0, 1) the column is (0, 1, 0), the link's
        // displacement per radian. Joints of kind kNone were given no column, so the other branch
        // is prismatic.
        out.col(static_cast<Eigen::Index>(column.dof)) = a.cross(p - pj);
      } else {
        out.col(static_cast<Eigen::Index>(column.dof)) = a;
      }
    }
    v = node.next;
  }
}

}  // namespace orvel
