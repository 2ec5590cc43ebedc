/*
 * Turns a parsed robot description into a model whose movable joints stand in one agreed order.
 * create() drops the fixed joints, ranks the rest by name, and then derives the name maps, limit
 * pairs, tree and pose cache from that order. Every per-joint vector of the model therefore shares
 * the positions of dof_joints_. Each stage reads members filled by the one before, so the steps in
 * create() cannot be swapped freely.
 */
#include "robot_wrapper.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "constants.hpp"

namespace orvel {

namespace {

// Recognises a hand by a pair of marker names, or by a substring in the last case, and returns its
// joint names in the wanted order. The tests run from top to bottom and the first match wins; with
// no match the list is empty. A listed name that the model lacks does no harm, because the caller
// only looks up joints that exist.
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
    return {"index_proximal_joint",       "index_intermediate_joint", "middle_proximal_joint",
            "middle_intermediate_joint",  "pinky_proximal_joint",     "pinky_intermediate_joint",
            "ring_proximal_joint",        "ring_intermediate_joint",  "thumb_proximal_yaw_joint",
            "thumb_proximal_pitch_joint", "thumb_intermediate_joint", "thumb_distal_joint"};
  }
  if (has("joint_0.0") && has("joint_15.0")) {
    // Joints 12 to 15 come straight after 0 to 3: joint_12.0 is at list position 4 and joint_4.0
    // at position 8.
    for (int n : {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11}) {
      list.push_back("joint_" + std::to_string(n) + ".0");
    }
    return list;
  }
  if (has("0") && has("15")) {
    // Unlike the table above, this one swaps the first two joints of three groups: 1 before 0, 5
    // before 4 and 9 before 8.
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
    // One joint with the left prefix picks left names for the whole list. Joints with the other
    // prefix then have no rank and follow in document order.
    const bool left = std::any_of(joints.begin(), joints.end(), [](const JointSpec& joint) {
      return joint.name.starts_with("left_hand_");
    });
    const std::string prefix = left ? "left_hand_" : "right_hand_";
    for (const char* base : {"Thumb_Opposition",
                             "Thumb_Flexion",
                             "j3",
                             "j4",
                             "index_spread",
                             "Index_Finger_Proximal",
                             "Index_Finger_Distal",
                             "j14",
                             "j5",
                             "Finger_Spread",
                             "Pinky",
                             "j13",
                             "j17",
                             "ring_spread",
                             "Ring_Finger",
                             "j12",
                             "j16",
                             "Middle_Finger_Proximal",
                             "Middle_Finger_Distal",
                             "j15"}) {
      list.push_back(prefix + base);
    }
  }
  return list;
}

// The joints whose type is not exactly "fixed", copied whole, in model order.
std::vector<JointSpec> movable_joints_in_model_order(const std::vector<JointSpec>& joints) {
  std::vector<JointSpec> movable;
  for (const JointSpec& joint : joints) {
    // A joint read without a type attribute still has the default "fixed" and is dropped here.
    // Mimic joints stay, so they count towards dof().
    if (joint.joint_type != "fixed") movable.push_back(joint);
  }
  return reorder_dof_joints_like_pinocchio(std::move(movable));
}

// One pair per movable joint: unlimited for a mimic joint or one without a limit
// element, otherwise the limit as read.
std::vector<JointLimitPair> limit_pairs(const std::vector<JointSpec>& dof_joints) {
  std::vector<JointLimitPair> limits;
  limits.reserve(dof_joints.size());
  for (const JointSpec& joint : dof_joints) {
    if (joint.mimic || !joint.limit) {
      limits.push_back({-kUnlimitedBound, kUnlimitedBound});
    } else {
      // A limit element without lower and upper was read as 0.0 for both, so it gives the pair [0,
      // 0] and not an unlimited one.
      limits.push_back({joint.limit->lower, joint.limit->upper});
    }
  }
  return limits;
}

}  // namespace

// Gives each joint a numeric rank by name and sorts positions by rank. With "0", "1", "15" and "x"
// in document order, the ranks are 7, 6, 13 and the maximum, so the result is "1", "0", "15", "x".
std::vector<JointSpec> reorder_dof_joints_like_pinocchio(std::vector<JointSpec> joints) {
  // The set holds views into the joints' own names, so no joint may be moved while it is in use.
  std::unordered_set<std::string_view> names;
  names.reserve(joints.size());
  for (const JointSpec& joint : joints) names.insert(joint.name);

  std::vector<std::string> preferred;
  if (!names.empty()) preferred = preferred_names(names, joints);

  // The keys are views into preferred, which must be complete by now: growing it later could move
  // its strings. Ranks 0 to 5 belong to the dummy names and the table starts at 6. As emplace
  // keeps the first entry, a name in both lists keeps its dummy rank.
  std::unordered_map<std::string_view, std::uint64_t> priority;
  for (std::uint64_t i = 0; i < 6; ++i) priority.emplace(kDummyJointNames[i], i);
  for (std::uint64_t i = 0; i < preferred.size(); ++i) priority.emplace(preferred[i], 6 + i);

  if (joints.size() < 2) return joints;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto it = priority.find(joints[i].name);
    keys.emplace_back(it == priority.end() ? std::numeric_limits<std::uint64_t>::max() : it->second,
                      i);
  }
  // Joints without a rank all share the maximum key, and only a stable sort keeps them in document
  // order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<JointSpec> ordered;
  ordered.reserve(joints.size());
  // Each position occurs once in keys, so no joint is moved from twice.
  for (const auto& key : keys) ordered.push_back(std::move(joints[key.second]));
  return ordered;
}

std::expected<RobotWrapper, std::string> RobotWrapper::create(UrdfRobot robot) {
  const auto root = robot.root_link();
  if (!root) return std::unexpected(std::string("No root link found"));

  RobotWrapper w;
  // The name is copied first because root is only a view into the links that the next statement
  // moves.
  w.root_link_ = std::string(*root);
  w.robot_ = std::move(robot);
  w.dof_joints_ = movable_joints_in_model_order(w.robot_.joints);
  // Needs both robot_ and dof_joints_ in place, and must run before the tree is built from the
  // maps.
  w.index_names();
  w.joint_limits_ = limit_pairs(w.dof_joints_);
  w.tree_ = KinematicTree::build(
      w.robot_, w.dof_joints_,
      TreeNames{w.dof_index_, w.link_index_, w.child_to_joint_, w.parent_to_joints_, w.root_link_});
  w.data_ = KinematicData(w.tree_);
  return w;
}

// The four name maps; a later entry of a repeated name overwrites an earlier one.
void RobotWrapper::index_names() {
  // These positions count movable joints in model order, whereas parent_to_joints_ below holds
  // positions in robot_.joints, fixed joints included. The two must not be mixed.
  for (std::size_t i = 0; i < dof_joints_.size(); ++i) dof_index_[dof_joints_[i].name] = i;
  for (std::size_t j = 0; j < robot_.links.size(); ++j) link_index_[robot_.links[j].name] = j;
  for (const JointSpec& joint : robot_.joints) child_to_joint_[joint.child] = joint.name;
  // This map collects instead of overwriting: if joints 0 and 2 share a parent, its entry is {0,
  // 2}. Nothing is cleared first, so a second call would append the same positions again.
  for (std::size_t k = 0; k < robot_.joints.size(); ++k) {
    parent_to_joints_[robot_.joints[k].parent].push_back(k);
  }
}

// Allocates a matrix with dof() columns, the width the buffer overload insists on, and lets that
// overload fill it. The result reflects the last forward kinematics call.
Jacobian RobotWrapper::compute_single_link_position_jacobian_cached(std::uint64_t link) const {
  Jacobian jacobian(3, static_cast<Eigen::Index>(dof()));
  compute_single_link_position_jacobian_cached(link, jacobian);
  return jacobian;
}

}  // namespace orvel
