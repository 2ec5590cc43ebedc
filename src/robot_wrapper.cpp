#include "robot_wrapper.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "abort.hpp"

namespace orvel {

namespace {

constexpr double kUnlimited = 10000.0;

std::vector<std::string> preferred_names(const std::unordered_set<std::string_view>& names,
                                         const std::vector<JointSpec>& joints) {
  const auto has = [&](std::string_view name) { return names.contains(name); };
  std::vector<std::string> list;
  if (has("index_q1") && has("thumb_q1")) {
    for (const char* finger : {"index", "middle", "pinky", "ring", "thumb"}) {
      list.push_back(std::string(finger) + "_q1");
      list.push_back(std::string(finger) + "_q2");
    }
    return list;
  }
  if (has("index_proximal_joint") && has("thumb_distal_joint")) {
    return {"index_proximal_joint",     "index_intermediate_joint", "middle_proximal_joint",
            "middle_intermediate_joint", "pinky_proximal_joint",     "pinky_intermediate_joint",
            "ring_proximal_joint",      "ring_intermediate_joint",  "thumb_proximal_yaw_joint",
            "thumb_proximal_pitch_joint", "thumb_intermediate_joint", "thumb_distal_joint"};
  }
  if (has("joint_0.0") && has("joint_15.0")) {
    for (int n : {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11}) {
      list.push_back("joint_" + std::to_string(n) + ".0");
    }
    return list;
  }
  if (has("0") && has("15")) {
    for (int n : {1, 0, 2, 3, 12, 13, 14, 15, 5, 4, 6, 7, 9, 8, 10, 11}) {
      list.push_back(std::to_string(n));
    }
    return list;
  }
  if (has("WRJ2") && has("THJ1")) {
    return {"WRJ2", "WRJ1", "FFJ4", "FFJ3", "FFJ2", "FFJ1", "LFJ5", "LFJ4",
            "LFJ3", "LFJ2", "LFJ1", "MFJ4", "MFJ3", "MFJ2", "MFJ1", "RFJ4",
            "RFJ3", "RFJ2", "RFJ1", "THJ5", "THJ4", "THJ3", "THJ2", "THJ1"};
  }
  const bool ability = std::any_of(joints.begin(), joints.end(), [](const JointSpec& joint) {
    return joint.name.find("hand_Thumb_Opposition") != std::string::npos;
  });
  if (ability) {
    const bool left = std::any_of(joints.begin(), joints.end(), [](const JointSpec& joint) {
      return joint.name.starts_with("left_hand_");
    });
    const std::string prefix = left ? "left_hand_" : "right_hand_";
    for (const char* base :
         {"Thumb_Opposition", "Thumb_Flexion", "j3", "j4", "index_spread",
          "Index_Finger_Proximal", "Index_Finger_Distal", "j14", "j5", "Finger_Spread", "Pinky",
          "j13", "j17", "ring_spread", "Ring_Finger", "j12", "j16", "Middle_Finger_Proximal",
          "Middle_Finger_Distal", "j15"}) {
      list.push_back(prefix + base);
    }
  }
  return list;
}

RobotWrapper::MotionKind motion_kind(const std::string& type) {
  if (type == "revolute" || type == "continuous") return RobotWrapper::MotionKind::kRevolute;
  if (type == "prismatic") return RobotWrapper::MotionKind::kPrismatic;
  return RobotWrapper::MotionKind::kNone;
}

}  // namespace

std::vector<JointSpec> reorder_dof_joints_like_pinocchio(std::vector<JointSpec> joints) {
  std::unordered_set<std::string_view> names;
  names.reserve(joints.size());
  for (const JointSpec& joint : joints) names.insert(joint.name);

  std::vector<std::string> preferred;
  if (!names.empty()) preferred = preferred_names(names, joints);

  std::unordered_map<std::string_view, std::uint64_t> priority;
  const char* dummies[] = {"dummy_x_translation_joint", "dummy_y_translation_joint",
                           "dummy_z_translation_joint", "dummy_x_rotation_joint",
                           "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};
  for (std::uint64_t i = 0; i < 6; ++i) priority.emplace(dummies[i], i);
  for (std::uint64_t i = 0; i < preferred.size(); ++i) priority.emplace(preferred[i], 6 + i);

  if (joints.size() < 2) return joints;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto it = priority.find(joints[i].name);
    keys.emplace_back(it == priority.end() ? std::numeric_limits<std::uint64_t>::max() : it->second,
                      i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<JointSpec> ordered;
  ordered.reserve(joints.size());
  for (const auto& key : keys) ordered.push_back(std::move(joints[key.second]));
  return ordered;
}

std::expected<RobotWrapper, std::string> RobotWrapper::create(UrdfRobot robot) {
  const auto root = robot.root_link();
  if (!root) return std::unexpected(std::string("No root link found"));

  RobotWrapper w;
  w.root_link = std::string(*root);
  w.robot = std::move(robot);
  const auto& links = w.robot.links;
  const auto& joints = w.robot.joints;

  std::vector<JointSpec> movable;
  for (const JointSpec& joint : joints) {
    if (joint.joint_type != "fixed") movable.push_back(joint);
  }
  w.dof_joints = reorder_dof_joints_like_pinocchio(std::move(movable));
  for (std::size_t i = 0; i < w.dof_joints.size(); ++i) w.dof_index[w.dof_joints[i].name] = i;
  for (std::size_t j = 0; j < links.size(); ++j) w.link_index[links[j].name] = j;
  for (const JointSpec& joint : joints) w.child_to_joint[joint.child] = joint.name;
  w.joint_limits.reserve(w.dof_joints.size());
  for (const JointSpec& joint : w.dof_joints) {
    if (joint.mimic || !joint.limit) {
      w.joint_limits.push_back({-kUnlimited, kUnlimited});
    } else {
      w.joint_limits.push_back({joint.limit->lower, joint.limit->upper});
    }
  }
  for (std::size_t k = 0; k < joints.size(); ++k) w.parent_to_joints[joints[k].parent].push_back(k);
  w.link_poses.assign(links.size(), Pose::Identity());

  const auto find_link = [&](const std::string& name) -> std::int64_t {
    const auto it = w.link_index.find(name);
    return it == w.link_index.end() ? -1 : static_cast<std::int64_t>(it->second);
  };
  w.root_link_index_ = find_link(w.root_link);

  // Breadth-first pass from the root, resolved to steps. Each link is expanded at
  // most once, which bounds the pass on graphs that are not trees (cycles, a link
  // that is the child of two joints); on a tree it changes nothing.
  {
    std::vector<bool> expanded(links.size(), false);
    std::deque<std::string_view> queue{w.root_link};
    while (!queue.empty()) {
      const std::string_view name = queue.front();
      queue.pop_front();
      const auto link_it = w.link_index.find(std::string(name));
      if (link_it == w.link_index.end()) continue;
      const auto joints_it = w.parent_to_joints.find(std::string(name));
      if (joints_it == w.parent_to_joints.end()) continue;
      if (expanded[link_it->second]) continue;
      expanded[link_it->second] = true;
      KinematicVisit visit{link_it->second, w.fk_steps_.size(), 0};
      for (const std::uint64_t k : joints_it->second) {
        const JointSpec& joint = joints[k];
        const std::int64_t child = find_link(joint.child);
        if (child >= 0) {
          KinematicStep step;
          const Eigen::Matrix3d rotation = joint.origin.topLeftCorner<3, 3>();
          const Eigen::Vector3d& a = joint.axis;
          Eigen::Matrix3d cross;
          cross << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
          step.origin_rotation = rotation;
          step.origin_cross = rotation * cross;
          step.origin_axis = rotation * a;
          step.origin_outer = step.origin_axis * a.transpose();
          step.origin_translation = joint.origin.topRightCorner<3, 1>();
          step.dof = -1;
          if (joint.joint_type != "fixed") {
            const auto dof_it = w.dof_index.find(joint.name);
            if (dof_it != w.dof_index.end()) step.dof = static_cast<std::int64_t>(dof_it->second);
          }
          step.child_link = static_cast<std::uint64_t>(child);
          step.kind = motion_kind(joint.joint_type);
          w.fk_steps_.push_back(step);
        }
        queue.push_back(joint.child);
      }
      visit.end_step = w.fk_steps_.size();
      if (visit.end_step > visit.first_step) w.fk_visits_.push_back(visit);
    }
  }

  w.fk_local_.resize(w.fk_steps_.size());

  // The Jacobian's walk over names: from a link name to the joint ending in it and on
  // to that joint's parent. Columns are grouped by joint name, since the walk collects
  // names and every movable joint of a collected name gets its column.
  {
    std::unordered_map<std::string_view, std::vector<std::uint64_t>> dof_by_name;
    for (std::size_t j = 0; j < w.dof_joints.size(); ++j) {
      const JointSpec& joint = w.dof_joints[j];
      const MotionKind kind = motion_kind(joint.joint_type);
      if (kind == MotionKind::kNone || find_link(joint.parent) < 0) continue;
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
    for (const LinkSpec& link : links) intern(link.name);
    for (const JointSpec& joint : joints) intern(joint.parent);

    std::unordered_map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> column_ranges;
    w.chain_nodes_.assign(node_names.size(), ChainNode{0, 0, -1});
    for (std::size_t v = 0; v < node_names.size(); ++v) {
      const auto child_it = w.child_to_joint.find(std::string(node_names[v]));
      if (child_it == w.child_to_joint.end()) continue;
      const std::string_view joint_name = child_it->second;
      auto range_it = column_ranges.find(joint_name);
      if (range_it == column_ranges.end()) {
        const std::uint64_t first = w.chain_columns_.size();
        if (const auto dofs = dof_by_name.find(joint_name); dofs != dof_by_name.end()) {
          for (const std::uint64_t j : dofs->second) {
            const JointSpec& joint = w.dof_joints[j];
            ChainColumn column;
            column.origin_axis = joint.origin.topLeftCorner<3, 3>() * joint.axis;
            column.origin_translation = joint.origin.topRightCorner<3, 1>();
            column.dof = j;
            column.parent_link = static_cast<std::uint64_t>(find_link(joint.parent));
            column.kind = motion_kind(joint.joint_type);
            w.chain_columns_.push_back(column);
          }
        }
        range_it = column_ranges.emplace(joint_name, std::pair{first, w.chain_columns_.size()}).first;
      }
      ChainNode& node = w.chain_nodes_[v];
      node.first_column = range_it->second.first;
      node.end_column = range_it->second.second;
      const JointSpec& joint = joints[first_joint.at(joint_name)];
      if (joint.parent != node_names[v]) node.next = static_cast<std::int64_t>(node_ids.at(joint.parent));
    }

    w.link_chain_start_.resize(links.size());
    for (std::size_t l = 0; l < links.size(); ++l) w.link_chain_start_[l] = node_ids.at(links[l].name);
  }
  return w;
}

void RobotWrapper::compute_forward_kinematics(std::span<const double> qpos) {
  if (root_link_index_ >= 0) link_poses[static_cast<std::size_t>(root_link_index_)] = Pose::Identity();
  // The joint-local transforms first: none depends on a parent, so the trigonometry
  // stays off the chain of dependent products below.
  const std::size_t n = qpos.size();
  for (std::size_t s = 0; s < fk_steps_.size(); ++s) {
    const KinematicStep& step = fk_steps_[s];
    LocalTransform& local = fk_local_[s];
    const double q =
        (step.dof >= 0 && static_cast<std::size_t>(step.dof) < n) ? qpos[static_cast<std::size_t>(step.dof)] : 0.0;
    switch (step.kind) {
      case MotionKind::kRevolute: {
        const double sine = std::sin(q);
        const double cosine = std::cos(q);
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
  for (const KinematicVisit& visit : fk_visits_) {
    // Copied once: a step may write its own parent (a self-loop).
    const Eigen::Matrix3d parent_rotation = link_poses[visit.parent_link].topLeftCorner<3, 3>();
    const Eigen::Vector3d parent_translation = link_poses[visit.parent_link].topRightCorner<3, 1>();
    for (std::uint64_t s = visit.first_step; s < visit.end_step; ++s) {
      const LocalTransform& local = fk_local_[s];
      Pose& child = link_poses[fk_steps_[s].child_link];
      child.topLeftCorner<3, 3>().noalias() = parent_rotation * local.rotation;
      child.topRightCorner<3, 1>().noalias() = parent_rotation * local.translation;
      child.topRightCorner<3, 1>() += parent_translation;
    }
  }
}

Jacobian RobotWrapper::compute_single_link_position_jacobian_cached(std::uint64_t link) const {
  Jacobian jacobian(3, static_cast<Eigen::Index>(dof()));
  compute_single_link_position_jacobian_cached(link, jacobian);
  return jacobian;
}

void RobotWrapper::compute_single_link_position_jacobian_cached(std::uint64_t link,
                                                                Eigen::Ref<Jacobian> out) const {
  if (link >= robot.links.size()) abort_index(link, robot.links.size());
  if (out.cols() != static_cast<Eigen::Index>(dof())) {
    abort_with("Jacobian buffer has " + std::to_string(out.cols()) + " columns, expected " +
               std::to_string(dof()));
  }
  out.setZero();
  const Eigen::Vector3d p = link_poses[link].topRightCorner<3, 1>();
  // A walk longer than the number of names has met every name of a cycle; going on
  // would only rewrite the same columns.
  std::int64_t v = static_cast<std::int64_t>(link_chain_start_[link]);
  for (std::size_t steps = 0; v >= 0 && steps < chain_nodes_.size(); ++steps) {
    const ChainNode& node = chain_nodes_[static_cast<std::size_t>(v)];
    for (std::uint64_t c = node.first_column; c < node.end_column; ++c) {
      const ChainColumn& column = chain_columns_[c];
      const Pose& parent = link_poses[column.parent_link];
      const Eigen::Vector3d a = parent.topLeftCorner<3, 3>() * column.origin_axis;
      const Eigen::Vector3d pj =
          parent.topLeftCorner<3, 3>() * column.origin_translation + parent.topRightCorner<3, 1>();
      if (column.kind == MotionKind::kRevolute) {
        out.col(static_cast<Eigen::Index>(column.dof)) = a.cross(p - pj);
      } else {
        out.col(static_cast<Eigen::Index>(column.dof)) = a;
      }
    }
    v = node.next;
  }
}

}  // namespace orvel
