/*
 * Checks joint ordering, model construction, forward kinematics and link position Jacobians of
 * RobotWrapper, mostly on small robots built in memory from one line per joint. A forward pass
 * writes one world pose per link it reaches, and a Jacobian call only reads those poses, so the
 * joint vector has to be applied before columns are asked for. Hand-worked numbers are backed by
 * two references: a plain queue-and-map version of both passes, and central differences of link
 * positions. Robots read from URDF files go through the same comparisons. The replaced global
 * operator new counts calls while a flag is on, which serves the allocation test alone.
 */
#include "robot_wrapper.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abort.hpp"
#include "kinematics_adaptor.hpp"

// Counts heap allocations while a test asks for it, to check the per-evaluation path.
// The sanitizers bring their own allocator, so the count runs in plain builds only.
namespace {
// On only around the measured loop, so allocations by test set-up and by gtest are left out of the
// count. Neither variable is atomic, so the count supposes that one thread allocates while the
// flag is on.
bool g_count_allocations = false;
std::size_t g_allocations = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Tells the allocation test that the counting operators are in this binary. Without it that test
// skips itself, since a counter nobody increments would stay at zero and pass.
#define ORVEL_COUNTS_ALLOCATIONS 1
// Replacing the global operator routes ordinary new expressions and std::allocator through this
// counter, which is how allocations inside standard containers become visible.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (g_count_allocations) ++g_allocations;
  // malloc(0) may return null, which would look like a failure here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Reports failure by returning null, as the nothrow form must, so it cannot share the throwing
// path above.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_count_allocations) ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// The operators above take their memory from malloc, so the delete forms have to give it back with
// free. A null pointer needs no check, because free ignores it.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The language calls this form when a constructor throws inside a nothrow new expression.
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace orvel {
namespace {

constexpr double kPi = std::numbers::pi;

// Makes the names of generated links and joints: indexed("l", 3) gives "l3".
std::string indexed(const char* prefix, int i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

// Keeps order and duplicates, so comparing the result with a list checks each position as well as
// the set of names.
std::vector<std::string> names_of(const std::vector<JointSpec>& joints) {
  std::vector<std::string> names;
  for (const JointSpec& joint : joints) names.push_back(joint.name);
  return names;
}

// The ordering tests look at names alone, so the joints share one movable type and leave their
// other fields at the JointSpec defaults.
std::vector<JointSpec> joints_named(const std::vector<std::string>& names) {
  std::vector<JointSpec> joints;
  for (const std::string& name : names) {
    JointSpec joint;
    joint.name = name;
    joint.joint_type = "revolute";
    joints.push_back(joint);
  }
  return joints;
}

// The result follows the order of the list, not the numeric order: numbered("joint_", ".0", {12,
// 0}) gives joint_12.0, then joint_0.0.
std::vector<std::string> numbered(const std::string& before, const std::string& after,
                                  std::initializer_list<int> numbers) {
  std::vector<std::string> names;
  for (int n : numbers) names.push_back(before + std::to_string(n) + after);
  return names;
}

std::vector<std::string> prefixed(const std::string& prefix,
                                  const std::vector<std::string>& bases) {
  std::vector<std::string> names;
  for (const std::string& base : bases) names.push_back(prefix + base);
  return names;
}

// The expected order of the hand joints without their side prefix. The position in this list is
// the expectation itself, so moving an entry changes what the right_hand_ and left_hand_ rows
// demand.
const std::vector<std::string> kAbilityBases = {"Thumb_Opposition",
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
                                                "j15"};

using Names = std::vector<std::string>;

// Works on its own copy, so the caller's list stays in the expected order and can serve as the
// other half of the same row.
Names reversed(Names names) {
  std::reverse(names.begin(), names.end());
  return names;
}

// names with `name` put in before position `at` (at the end when at is past it).
Names with(Names names, std::size_t at, const std::string& name) {
  // Capping the position at the size keeps the iterator within the list; with(names, 99, x)
  // therefore appends x to a list of 24.
  names.insert(names.begin() + static_cast<std::ptrdiff_t>(std::min(at, names.size())), name);
  return names;
}

// One row of the table: document is the order handed in, model the order expected back, and name
// labels a failure.
struct OrderCase {
  const char* name;
  Names document;
  Names model;
};

// The rows fix the precedence of the ordering rules: dummy joints come first, then the names of
// one selected table in table order, then the remaining joints in document order. A table is
// selected by particular names being present, so several rows differ from a neighbour by one
// missing or altered name.
TEST(JointOrder, PreferredTablesAndPriorities) {
  // Written in the expected order. Within each letter group the numbers count down, so reversing
  // the list moves both the groups and the joints inside them.
  const Names wrist_codes = {"WRJ2", "WRJ1", "FFJ4", "FFJ3", "FFJ2", "FFJ1", "LFJ5", "LFJ4",
                             "LFJ3", "LFJ2", "LFJ1", "MFJ4", "MFJ3", "MFJ2", "MFJ1", "RFJ4",
                             "RFJ3", "RFJ2", "RFJ1", "THJ5", "THJ4", "THJ3", "THJ2", "THJ1"};
  // Translations come before rotations, each in the order x, y, z.
  const Names dummies = {"dummy_x_translation_joint", "dummy_y_translation_joint",
                         "dummy_z_translation_joint", "dummy_x_rotation_joint",
                         "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};
  const Names finger_q = {"index_q1", "index_q2", "middle_q1", "middle_q2", "pinky_q1",
                          "pinky_q2", "ring_q1",  "ring_q2",   "thumb_q1",  "thumb_q2"};
  // The four fingers have two joints each and the thumb has four, and thumb_distal_joint is the
  // name whose absence a later row tests.
  const Names phalanx_names = {
      "index_proximal_joint",       "index_intermediate_joint", "middle_proximal_joint",
      "middle_intermediate_joint",  "pinky_proximal_joint",     "pinky_intermediate_joint",
      "ring_proximal_joint",        "ring_intermediate_joint",  "thumb_proximal_yaw_joint",
      "thumb_proximal_pitch_joint", "thumb_intermediate_joint", "thumb_distal_joint"};
  const Names right = prefixed("right_hand_", kAbilityBases);
  const Names left = prefixed("left_hand_", kAbilityBases);
  // The document order is plain number order, so the expected list shows exactly where the model
  // order departs from it.
  const Names zero_to_fifteen =
      numbered("", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const Names joint_dot_zero =
      numbered("joint_", ".0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // Mixes the six dummy joints with three wrist and finger codes and two unlisted names, so a
  // single row exercises the three ranks together.
  Names dummies_shuffled = {"extra_a",
                            "dummy_z_rotation_joint",
                            "THJ1",
                            "dummy_x_translation_joint",
                            "WRJ2",
                            "dummy_y_rotation_joint",
                            "dummy_z_translation_joint",
                            "extra_b",
                            "dummy_x_rotation_joint",
                            "dummy_y_translation_joint",
                            "FFJ4"};
  // After the dummies come WRJ2, FFJ4 and THJ1 in table order, though the document has THJ1 first,
  // and then extra_a and extra_b in document order.
  Names dummies_first = dummies;
  for (const char* name : {"WRJ2", "FFJ4", "THJ1", "extra_a", "extra_b"}) {
    dummies_first.push_back(name);
  }

  // Only one table applies per robot. In the row with both finger_q names and codes, the four
  // finger_q names move to the front, while WRJ1, WRJ2, THJ1 stay as the document has them,
  // although the code table would put WRJ2 first. In the row with aaa and zzz, the nested inserts
  // leave aaa at position 0 and zzz at 4, so aaa leads the unlisted joints behind the 24 codes.
  const OrderCase cases[] = {
      {"numbered names: 1 before 0, 5 before 4, 9 before 8, the thumb block 12-15 second",
       zero_to_fifteen, numbered("", "", {1, 0, 2, 3, 12, 13, 14, 15, 5, 4, 6, 7, 9, 8, 10, 11})},
      {"joint_N.0 names: in number order, the thumb block 12-15 second", joint_dot_zero,
       numbered("joint_", ".0", {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11})},
      {"joint_N.0 names without joint_15.0 keep document order",
       numbered("joint_", ".0", {12, 0, 1}), numbered("joint_", ".0", {12, 0, 1})},
      {"wrist and finger codes in reverse", reversed(wrist_codes), wrist_codes},
      {"wrist and finger codes, unlisted joints after them in document order",
       with(with(reversed(wrist_codes), 3, "zzz"), 0, "aaa"),
       with(with(wrist_codes, 99, "aaa"), 99, "zzz")},
      {"the dummy joints first, whatever their document order", dummies_shuffled, dummies_first},
      {"a robot's own dummy joint name keeps its place",
       {"index_q1", "thumb_q1", "dummy_z_rotation_joint", "x"},
       {"dummy_z_rotation_joint", "index_q1", "thumb_q1", "x"}},
      {"finger_q1 and finger_q2 names, finger by finger", reversed(finger_q), finger_q},
      {"finger_q names win over wrist codes, which keep document order",
       {"WRJ1", "thumb_q2", "WRJ2", "THJ1", "index_q1", "thumb_q1", "middle_q1"},
       {"index_q1", "middle_q1", "thumb_q1", "thumb_q2", "WRJ1", "WRJ2", "THJ1"}},
      {"index_q1 without thumb_q1 leaves the wrist codes to apply",
       {"THJ1", "index_q1", "WRJ2", "index_q2"},
       {"WRJ2", "THJ1", "index_q1", "index_q2"}},
      {"proximal and intermediate joint names", reversed(phalanx_names), phalanx_names},
      {"proximal joint names without thumb_distal_joint keep document order",
       {"ring_proximal_joint", "index_proximal_joint"},
       {"ring_proximal_joint", "index_proximal_joint"}},
      {"right_hand_ names", reversed(right), right},
      {"left_hand_ names, a right-hand joint after them", with(reversed(left), 5, "right_hand_j3"),
       with(left, 99, "right_hand_j3")},
      {"one left_hand_ name switches the prefix to the left hand",
       {"right_hand_j3", "right_hand_Thumb_Opposition", "left_hand_j4", "other",
        "left_hand_Thumb_Flexion"},
       {"left_hand_Thumb_Flexion", "left_hand_j4", "right_hand_j3", "right_hand_Thumb_Opposition",
        "other"}},
      {"hand_Thumb_Opposition inside a longer name selects the hand names",
       {"b", "right_hand_j4", "xhand_Thumb_Oppositiony", "right_hand_j3"},
       {"right_hand_j3", "right_hand_j4", "b", "xhand_Thumb_Oppositiony"}},
      {"Hand_Thumb_Opposition with a capital H selects nothing",
       {"b", "right_hand_j4", "Hand_Thumb_Opposition", "right_hand_j3"},
       {"b", "right_hand_j4", "Hand_Thumb_Opposition", "right_hand_j3"}},
      {"the bare text hand_Thumb_Opposition selects the right-hand names",
       {"right_hand_j3", "hand_Thumb_Opposition"},
       {"right_hand_j3", "hand_Thumb_Opposition"}},
      {"unlisted joints keep document order, equal names too",
       {"c", "a", "b", "a", "dummy_x_translation_joint"},
       {"dummy_x_translation_joint", "c", "a", "b", "a"}},
      {"no joints", {}, {}},
      {"one joint", {"z"}, {"z"}},
  };
  for (const OrderCase& c : cases) {
    // Adds the row's name to a failure message; EXPECT_EQ does not stop the loop, so one run
    // reports the failing rows together.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_of(reorder_dof_joints_like_pinocchio(joints_named(c.document))), c.model);
  }
}

// Names cannot tell the two joints called 1 apart, so their axes serve as marks. The document 1,
// 15, 0, 1 must become 1, 1, 0, 15 with the x axis still ahead of the y axis, which an unstable
// sort would not ensure.
TEST(JointOrder, EqualNamesKeepTheirDocumentOrder) {
  std::vector<JointSpec> joints = joints_named({"1", "15", "0", "1"});
  joints[0].axis = Eigen::Vector3d(1, 0, 0);
  joints[3].axis = Eigen::Vector3d(0, 1, 0);
  const auto ordered = reorder_dof_joints_like_pinocchio(joints);
  EXPECT_EQ(names_of(ordered), (std::vector<std::string>{"1", "1", "0", "15"}));
  EXPECT_EQ(ordered[0].axis, Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(ordered[1].axis, Eigen::Vector3d(0, 1, 0));
}

// Builds a robot from one line per joint: name, type, parent, child.
struct JointLine {
  const char* name;
  const char* type;
  const char* parent;
  const char* child;
};

// Checks nothing: repeated links, parents that are no link and cycles pass through as written, and
// later tests rely on that. The fields not in JointLine keep their defaults until a test sets them
// through robot.joints[i], where i is the position of the line.
UrdfRobot make_robot(std::initializer_list<const char*> links,
                     std::initializer_list<JointLine> joints) {
  UrdfRobot robot;
  robot.name = "test";
  for (const char* link : links) robot.links.push_back(LinkSpec{link});
  for (const JointLine& line : joints) {
    JointSpec joint;
    joint.name = line.name;
    joint.joint_type = line.type;
    joint.parent = line.parent;
    joint.child = line.child;
    robot.joints.push_back(joint);
  }
  return robot;
}

// Turns a failed create into a test failure that carries its error text. It is for robots expected
// to build; tests of rejected robots call create themselves.
RobotWrapper make_model(UrdfRobot robot) {
  auto model = RobotWrapper::create(std::move(robot));
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error());
  return std::move(*model);
}

// Only the exact text "fixed" takes a joint out of the movable list. "Fixed" and the texts with a
// space before or behind it still count as movable.
TEST(RobotModel, MovableJointsAndMaps) {
  const RobotWrapper model = make_model(
      make_robot({"base", "a", "b", "c", "d", "a"}, {{"f", "fixed", "base", "a"},
                                                     {"cap", "Fixed", "a", "b"},
                                                     {"lead", " fixed", "a", "c"},
                                                     {"trail", "fixed ", "base", "d"},
                                                     {"float", "floating", "b", "x"},
                                                     {"second", "revolute", "base", "c"}}));
  EXPECT_EQ(names_of(model.dof_joints()),
            (std::vector<std::string>{"cap", "lead", "trail", "float", "second"}));
  // Positions count movable joints alone: float is the fifth joint of the document but, with f
  // left out, has position 3.
  EXPECT_EQ(model.dof_index().at("float"), 3u);
  EXPECT_EQ(model.dof_index().count("f"), 0u);
  EXPECT_EQ(model.root_link(), "base");
  EXPECT_EQ(model.link_index().at("a"), 5u);  // the later of two links named a
  // One pose per listed link, so the two links named a have a pose each although the name map
  // reaches only the later one.
  EXPECT_EQ(model.link_poses().size(), 6u);
  EXPECT_EQ(model.child_to_joint().at("c"), "second");  // the later joint in document order
  // The child x is not among the links, yet the joint leading to it is still recorded.
  EXPECT_EQ(model.child_to_joint().at("x"), "float");
  // These are positions among all joints of the document, the fixed ones included, unlike the
  // movable positions in dof_index.
  EXPECT_EQ(model.parent_to_joints().at("base"), (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(model.parent_to_joints().at("a"), (std::vector<std::uint64_t>{1, 2}));
  // Before the first forward pass the cached poses are identities.
  for (const Pose& pose : model.link_poses()) EXPECT_EQ(pose, Pose::Identity());
  EXPECT_EQ(model.robot().joints.size(), 6u);  // the description stays whole
}

// joint_limits gives one pair per movable joint, so six joints with one fixed among them yield
// five pairs.
TEST(RobotModel, JointLimitPairs) {
  UrdfRobot robot = make_robot({"base"}, {{"limited", "revolute", "base", "a"},
                                          {"mimic", "revolute", "base", "b"},
                                          {"free", "continuous", "base", "c"},
                                          {"effort_only", "continuous", "base", "d"},
                                          {"reversed", "prismatic", "base", "e"},
                                          {"fixed_limited", "fixed", "base", "f"}});
  robot.joints[0].limit = JointLimit{-1.5, 1.5, 1.0, 1.0};
  robot.joints[1].limit = JointLimit{-1.5, 1.5, 1.0, 1.0};
  // This joint carries the same -1.5 to 1.5 limit as the one it follows, but being a mimic joint
  // it gets the wide -10000 to 10000 pair, like a joint with no limit at all.
  robot.joints[1].mimic = MimicSpec{"limited", 1.0, 0.0};
  // A limit that is present counts even when both bounds are zero, so a continuous joint ends up
  // with 0, 0 and not with the wide pair.
  robot.joints[3].limit = JointLimit{0.0, 0.0, 5.0, 2.0};
  // Bounds are passed on as written; a lower bound above the upper one is neither swapped nor
  // rejected.
  robot.joints[4].limit = JointLimit{2.0, -2.0, std::nullopt, std::nullopt};
  robot.joints[5].limit = JointLimit{-1.0, 1.0, std::nullopt, std::nullopt};
  const RobotWrapper model = make_model(std::move(robot));
  const std::vector<JointLimitPair> expected = {
      {-1.5, 1.5}, {-10000, 10000}, {-10000, 10000}, {0, 0}, {2, -2}};
  EXPECT_EQ(model.joint_limits(), expected);
}

// With no links there is no candidate, and in the two-link cycle both links are children, so
// create fails with the same text for both.
TEST(RobotModel, RootLinkIsTheFirstLinkThatIsNoChild) {
  EXPECT_EQ(RobotWrapper::create(make_robot({}, {})).error(), "No root link found");
  EXPECT_EQ(RobotWrapper::create(
                make_robot({"a", "b"}, {{"j", "revolute", "a", "b"}, {"k", "revolute", "b", "a"}}))
                .error(),
            "No root link found");
  // Neither link is a child here, so the first in document order becomes the root. The other one
  // stays in the model and keeps a pose.
  const RobotWrapper lone = make_model(make_robot({"x", "y"}, {}));
  EXPECT_EQ(lone.root_link(), "x");
  EXPECT_TRUE(lone.dof_joints().empty());
  EXPECT_TRUE(lone.joint_limits().empty());
  EXPECT_EQ(lone.link_poses().size(), 2u);
  // Being listed first is not enough: c is a child, so the root is p.
  EXPECT_EQ(make_model(make_robot({"c", "p"}, {{"j", "fixed", "p", "c"}})).root_link(), "p");
}

// The ordering sees only the movable joints. With thumb_q1 fixed, index_q1 alone does not select
// the finger_q table, so the codes apply and give WRJ2, THJ1, with index_q1 behind them as an
// unlisted joint.
TEST(JointOrder, AFixedThumbJointLeavesTheFingerNamesUnused) {
  const RobotWrapper model = make_model(make_robot({"base"}, {{"THJ1", "revolute", "base", "a"},
                                                              {"thumb_q1", "fixed", "base", "b"},
                                                              {"index_q1", "revolute", "base", "c"},
                                                              {"WRJ2", "revolute", "base", "d"}}));
  EXPECT_EQ(names_of(model.dof_joints()), (std::vector<std::string>{"WRJ2", "THJ1", "index_q1"}));
}

// base --j1 (revolute z, up 1)--> link1 --j2 (fixed, x 1)--> link2
RobotWrapper quarter_turn_arm() {
  UrdfRobot robot = make_robot({"base", "link1", "link2"}, {{"j1", "revolute", "base", "link1"},
                                                            {"j2", "fixed", "link1", "link2"}});
  // The first triple is the translation and the second holds the rotation angles. At a joint value
  // of 0 link2 therefore sits at (1, 0, 1), the starting point for the numbers in the tests below.
  robot.joints[0].origin = origin_transform({0, 0, 1}, {0, 0, 0});
  robot.joints[0].axis = Eigen::Vector3d(0, 0, 1);
  robot.joints[1].origin = origin_transform({1, 0, 0}, {0, 0, 0});
  return make_model(std::move(robot));
}

// Returning a Vector3d copies the three entries, so the result does not change when a later pass
// overwrites the pose.
Eigen::Vector3d translation(const Pose& pose) { return pose.topRightCorner<3, 1>(); }

// Looks the link up by name, so for a repeated link name it reads the later of the two.
Eigen::Vector3d position(const RobotWrapper& model, const std::string& link) {
  return model.cached_link_position(model.link_index().at(link));
}

// A quarter turn about z carries the offset (1, 0, 0) to (0, 1, 0), which puts link2 at (0, 1, 1).
// The joint's column is its axis crossed with the vector from joint to link: (0, 0, 1) x (0, 1, 0)
// = (-1, 0, 0).
TEST(ForwardKinematics, RevoluteJointTurnsTheLinksBelowIt) {
  RobotWrapper model = quarter_turn_arm();
  const std::vector<double> q = {kPi / 2};
  model.compute_forward_kinematics(q);
  EXPECT_EQ(model.link_poses()[0], Pose::Identity());
  Pose link1 = Pose::Identity();
  link1.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  link1(2, 3) = 1;
  EXPECT_TRUE(model.link_poses()[1].isApprox(link1, 1e-12));
  EXPECT_TRUE(position(model, "link2").isApprox(Eigen::Vector3d(0, 1, 1), 1e-12));
  const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(2);
  ASSERT_EQ(jacobian.cols(), 1);
  EXPECT_TRUE(jacobian.col(0).isApprox(Eigen::Vector3d(-1, 0, 0), 1e-12));
  // The root's chain is empty.
  EXPECT_EQ(model.compute_single_link_position_jacobian_cached(0), Jacobian::Zero(3, 1));
}

// Missing entries count as zero and surplus ones are ignored. The empty vector must bring link2
// back to (1, 0, 1) instead of leaving the quarter turn in place, and of the three values only pi
// reaches the single joint.
TEST(ForwardKinematics, VectorLengths) {
  RobotWrapper model = quarter_turn_arm();
  model.compute_forward_kinematics(std::vector<double>{kPi / 2});
  model.compute_forward_kinematics({});
  EXPECT_TRUE(position(model, "link2").isApprox(Eigen::Vector3d(1, 0, 1), 1e-15));
  model.compute_forward_kinematics(std::vector<double>{kPi, 7.0, 8.0});
  EXPECT_TRUE(position(model, "link2").isApprox(Eigen::Vector3d(-1, 0, 1), 1e-12));
}

// One joint of the given type and axis from base to "moved", then a fixed offset to "tip".
RobotWrapper single_joint(const char* type, const Eigen::Vector3d& axis) {
  UrdfRobot robot = make_robot({"base", "moved", "tip"},
                               {{"j", type, "base", "moved"}, {"t", "fixed", "moved", "tip"}});
  robot.joints[0].origin = origin_transform({0, 0, 1}, {0, 0, 0});
  robot.joints[0].axis = axis;
  // The unit offset gives tip a lever arm: a rotation leaves the position of moved alone but shows
  // in the Jacobian column of tip.
  robot.joints[1].origin = origin_transform({1, 0, 0}, {0, 0, 0});
  return make_model(std::move(robot));
}

// The motion depends on the exact type text. Types other than revolute, continuous and prismatic
// still occupy a position in the joint vector, but leave the link at its origin pose with a zero
// column. The axis is used at its given length, so prismatic along (0, 2, 0) at 0.3 moves 0.6.
TEST(ForwardKinematics, MotionByTypeText) {
  const double q = 0.3;
  const double c = std::cos(q), s = std::sin(q);
  struct Case {
    const char* type;
    Eigen::Vector3d axis;
    // Orientation expected for "moved"; it stays the identity for the types that do not turn.
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;  // of "moved"
    Eigen::Vector3d column;       // Jacobian of "tip"
  };
  Eigen::Matrix3d axis2;  // cos q I + sin q [a]x + (1 - cos q) a a^T for a = (0, 0, 2)
  // The axis of length 2 doubles the sine terms and makes the last entry c + 4(1 - c) instead of
  // 1, so the result is not a pure rotation. The expectation pins this, and normalising the axis
  // in the kinematics would break it.
  axis2 << c, -2 * s, 0, 2 * s, c, 0, 0, 0, c + 4 * (1 - c);
  const Eigen::Matrix3d rz = Eigen::AngleAxisd(q, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d id = Eigen::Matrix3d::Identity();
  // With a zero axis, the sine and outer-product terms of the revolute formula vanish and only cos
  // q times the identity is left, which is why that row expects c * id and a zero column.
  const Case cases[] = {
      {"revolute",
       {0, 0, 1},
       rz,
       {0, 0, 1},
       Eigen::Vector3d(0, 0, 1).cross(rz * Eigen::Vector3d(1, 0, 0))},
      {"continuous",
       {0, 0, 1},
       rz,
       {0, 0, 1},
       Eigen::Vector3d(0, 0, 1).cross(rz * Eigen::Vector3d(1, 0, 0))},
      {"revolute",
       {0, 0, 2},
       axis2,
       {0, 0, 1},
       Eigen::Vector3d(0, 0, 2).cross(axis2 * Eigen::Vector3d(1, 0, 0))},
      {"revolute", {0, 0, 0}, c * id, {0, 0, 1}, {0, 0, 0}},
      {"prismatic", {0, 2, 0}, id, {0, 2 * q, 1}, {0, 2, 0}},
      {"prismatic", {0, 0, 0}, id, {0, 0, 1}, {0, 0, 0}},
      {"Revolute", {0, 0, 1}, id, {0, 0, 1}, {0, 0, 0}},
      {"floating", {0, 0, 1}, id, {0, 0, 1}, {0, 0, 0}},
      {"planar", {0, 0, 1}, id, {0, 0, 1}, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " axis z " + std::to_string(k.axis.z()));
    RobotWrapper model = single_joint(k.type, k.axis);
    // Holds for "Revolute", "floating" and "planar" too: a type without motion is still a movable
    // joint.
    ASSERT_EQ(model.dof(), 1u);
    model.compute_forward_kinematics(std::vector<double>{q});
    const Pose& moved = model.link_poses()[1];
    const Eigen::Matrix3d rotation = moved.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = moved.topRightCorner<3, 1>();
    EXPECT_LT((rotation - k.rotation).norm(), 1e-12) << moved;
    EXPECT_LT((translation - k.translation).norm(), 1e-12) << moved;
    // Compared exactly: the bottom row must hold the constants themselves, not products that
    // merely come close.
    EXPECT_EQ(moved.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(2);
    // The bound is absolute because several expected columns are zero, where the relative test of
    // isApprox would accept nothing but an exact zero.
    EXPECT_LT((jacobian.col(0) - k.column).norm(), 1e-12) << jacobian;
  }
}

TEST(ForwardKinematics, UnreachedLinksKeepTheirPose) {
  // "island" hangs from a link that no chain from the root reaches.
  UrdfRobot robot =
      make_robot({"base", "a", "orphan", "island"}, {{"j", "prismatic", "base", "a"},
                                                     {"k", "fixed", "ghost", "orphan"},
                                                     {"m", "fixed", "orphan", "island"}});
  robot.joints[0].axis = Eigen::Vector3d(1, 0, 0);
  // "ghost" is no link, so "orphan" is a child but never reached; the root is base.
  const RobotWrapper model = make_model(std::move(robot));
  const KinematicTree& tree = model.tree();
  KinematicData data(tree);
  // A marker in the pose of island. The forward pass writes only links it reaches from the root,
  // so 42 has to survive, while orphan keeps the identity it started with.
  data.world_T_link[3](0, 3) = 42.0;
  forward_kinematics(tree, std::vector<double>{0.5}, data);
  EXPECT_EQ(translation(data.world_T_link[1]), Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(data.world_T_link[2], Pose::Identity());
  EXPECT_EQ(translation(data.world_T_link[3]), Eigen::Vector3d(42, 0, 0));
  // The root's pose is reset every call.
  data.world_T_link[0](1, 3) = 3.0;
  forward_kinematics(tree, std::vector<double>{0.5}, data);
  EXPECT_EQ(data.world_T_link[0], Pose::Identity());
}

TEST(ForwardKinematics, EachDataHoldsItsOwnPoses) {
  // One tree, two evaluations: neither writes the other's poses nor the model's cache.
  const RobotWrapper model = quarter_turn_arm();
  // The tree is only read during an evaluation, and the poses live in the KinematicData made for
  // it, so one tree can serve several evaluations.
  KinematicData turned(model.tree());
  KinematicData straight(model.tree());
  forward_kinematics(model.tree(), std::vector<double>{kPi / 2}, turned);
  forward_kinematics(model.tree(), std::vector<double>{0.0}, straight);
  EXPECT_TRUE(translation(turned.world_T_link[2]).isApprox(Eigen::Vector3d(0, 1, 1), 1e-12));
  EXPECT_EQ(translation(straight.world_T_link[2]), Eigen::Vector3d(1, 0, 1));
  // The free function writes to the data it is given, so the model's own cache still holds its
  // initial identities.
  for (const Pose& pose : model.link_poses()) EXPECT_EQ(pose, Pose::Identity());
  // The caller supplies a buffer of 3 rows and one column per movable joint.
  Jacobian column(3, 1);
  link_position_jacobian(model.tree(), turned, 2, column);
  EXPECT_TRUE(column.col(0).isApprox(Eigen::Vector3d(-1, 0, 0), 1e-12));
  link_position_jacobian(model.tree(), straight, 2, column);
  // Unturned, the vector from joint to link2 is (1, 0, 0), and z crossed with it gives (0, 1, 0).
  EXPECT_EQ(Eigen::Vector3d(column.col(0)), Eigen::Vector3d(0, 1, 0));
}

// Zero movable joints is a valid model: the Jacobian keeps its three rows and has no columns,
// instead of the call aborting.
TEST(ForwardKinematics, NoMovableJointsGivesEmptyJacobians) {
  RobotWrapper model = make_model(make_robot({"base", "a"}, {{"f", "fixed", "base", "a"}}));
  model.compute_forward_kinematics({});
  const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(1);
  EXPECT_EQ(jacobian.rows(), 3);
  EXPECT_EQ(jacobian.cols(), 0);
}

// Runs the call and returns the text of the AbortError it throws. A call that returns normally
// yields a marker string, so a missing abort shows up as a text mismatch.
std::string abort_text(const auto& call) {
  try {
    call();
  } catch (const AbortError& error) {
    return error.what();
  }
  return "<no abort>";
}

// The model has three links, so 3 is the first index out of range, and one movable joint, so a
// buffer of two columns does not fit. No forward pass is needed, because these checks do not
// depend on the poses.
TEST(LinkJacobian, OutOfRangeLinkOrBufferAborts) {
  const RobotWrapper model = quarter_turn_arm();
  Jacobian buffer(3, 1);
  Jacobian wrong(3, 2);
  EXPECT_EQ(abort_text([&] { model.compute_single_link_position_jacobian_cached(3); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(abort_text([&] { model.compute_single_link_position_jacobian_cached(7); }),
            "index out of bounds: the len is 3 but the index is 7");
  EXPECT_EQ(abort_text([&] { model.compute_single_link_position_jacobian_cached(3, buffer); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(abort_text([&] { model.compute_single_link_position_jacobian_cached(1, wrong); }),
            "Jacobian buffer has 2 columns, expected 1");
  // The link is checked before the buffer.
  EXPECT_EQ(abort_text([&] { model.compute_single_link_position_jacobian_cached(3, wrong); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(LinkJacobian, BufferOverloadOverwritesEveryColumn) {
  RobotWrapper model = quarter_turn_arm();
  model.compute_forward_kinematics(std::vector<double>{0.4});
  // The buffer starts at 9 so that an untouched column would show. The root is the telling link:
  // no joint moves it, so its column has to be cleared and not merely skipped.
  Jacobian buffer = Jacobian::Constant(3, 1, 9.0);
  model.compute_single_link_position_jacobian_cached(0, buffer);
  EXPECT_EQ(buffer, Jacobian::Zero(3, 1));
  model.compute_single_link_position_jacobian_cached(2, buffer);
  EXPECT_EQ(buffer, model.compute_single_link_position_jacobian_cached(2));
}

TEST(LinkJacobian, BeforeAnyForwardPassUsesOriginsAlone) {
  // Every cached pose is the identity: the tip sits at the world origin and j1's
  // frame is its origin transform alone, at (0, 0, 1) with its axis x.
  UrdfRobot robot = make_robot({"base", "link1", "link2"}, {{"j1", "revolute", "base", "link1"},
                                                            {"j2", "fixed", "link1", "link2"}});
  // A quarter turn about z points the joint's own x axis along world y. With the tip at the origin
  // and the joint at (0, 0, 1), the vector between them is (0, 0, -1), and y crossed with it gives
  // (-1, 0, 0).
  robot.joints[0].origin = origin_transform({0, 0, 1}, {0, 0, kPi / 2});
  robot.joints[0].axis = Eigen::Vector3d(1, 0, 0);
  const RobotWrapper model = make_model(std::move(robot));
  const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(2);
  EXPECT_TRUE(
      jacobian.col(0).isApprox(Eigen::Vector3d(0, 1, 0).cross(Eigen::Vector3d(0, 0, -1)), 1e-12));
}

TEST(LinkJacobian, RepeatedJointNamesAllGetColumns) {
  // Two movable joints share a name; the walk collects the name once and both columns
  // are filled, one of them off the link's own chain.
  UrdfRobot robot = make_robot({"base", "a", "b"},
                               {{"j", "prismatic", "base", "a"}, {"j", "prismatic", "base", "b"}});
  robot.joints[0].axis = Eigen::Vector3d(1, 0, 0);
  robot.joints[1].axis = Eigen::Vector3d(0, 1, 0);
  RobotWrapper model = make_model(std::move(robot));
  ASSERT_EQ(model.dof(), 2u);
  // For a repeated name the map keeps the later position, so both joints named j look up entry 1.
  EXPECT_EQ(model.dof_index().at("j"), 1u);
  // Both joints move by 0.5; the 0.25 in the first entry is read by neither.
  model.compute_forward_kinematics(std::vector<double>{0.25, 0.5});
  // Both joints read the entry of the last position with their name.
  EXPECT_EQ(position(model, "a"), Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(position(model, "b"), Eigen::Vector3d(0, 0.5, 0));
  Jacobian expected(3, 2);
  // Filled row by row, so the columns are (1, 0, 0) and (0, 1, 0). The second belongs to the joint
  // that moves b, yet it appears for link a because the chain is matched by name.
  expected << 1, 0, 0, 1, 0, 0;
  EXPECT_EQ(model.compute_single_link_position_jacobian_cached(1), expected);
}

// Forward kinematics and the Jacobian written the plain way: a queue of names, the
// name maps, full 4x4 products T = (T_L * origin) * M and a chain set of joint names.
// The forward pass needs a tree (the plain queue would not end on a cycle); the
// Jacobian's walk is cut after as many steps as there are joints, by which time it
// has met every name it ever would.
void plain_forward_kinematics(const RobotWrapper& model, const std::vector<double>& qpos,
                              std::vector<Pose>& poses) {
  if (const auto root = model.link_index().find(model.root_link());
      root != model.link_index().end()) {
    poses[root->second] = Pose::Identity();
  }
  // Holds link names, breadth first. A link that two joints lead to is queued twice, and the pose
  // written last remains.
  std::deque<std::string> queue{model.root_link()};
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    const auto link = model.link_index().find(name);
    const auto children = model.parent_to_joints().find(name);
    // Ends a branch: a leaf has no entry among the parents, and a child name that is no link has
    // no pose to go on from.
    if (link == model.link_index().end() || children == model.parent_to_joints().end()) continue;
    const Pose parent = poses[link->second];
    for (const std::uint64_t k : children->second) {
      const JointSpec& joint = model.robot().joints[k];
      // Stays zero for fixed joints and for positions beyond the end of qpos, which matches a
      // short vector counting as padded with zeros.
      double q = 0.0;
      if (joint.joint_type != "fixed") {
        // The value is found by joint name, so joints sharing a name read the same entry.
        const auto dof = model.dof_index().find(joint.name);
        if (dof != model.dof_index().end() && dof->second < qpos.size()) q = qpos[dof->second];
      }
      // Left as the identity for type texts that the branches below do not name.
      Pose motion = Pose::Identity();
      const Eigen::Vector3d& a = joint.axis;
      if (joint.joint_type == "revolute" || joint.joint_type == "continuous") {
        Eigen::Matrix3d cross;
        // The matrix form of the cross product: multiplying it by v gives a x v.
        cross << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
        // Rodrigues' formula with the axis taken as it stands. For a unit axis this is a rotation;
        // for other lengths it gives the scaled matrices that the hand-worked cases also expect.
        motion.topLeftCorner<3, 3>() = std::cos(q) * Eigen::Matrix3d::Identity() +
                                       std::sin(q) * cross + (1 - std::cos(q)) * a * a.transpose();
      } else if (joint.joint_type == "prismatic") {
        motion.topRightCorner<3, 1>() = q * a;
      }
      // The motion comes last because it takes place in the frame that the joint's origin sets up
      // on the parent.
      const Pose child = (parent * joint.origin) * motion;
      if (const auto c = model.link_index().find(joint.child); c != model.link_index().end()) {
        poses[c->second] = child;
      }
      // Queued even when the child is no link; the lookup at the top of the loop drops it again.
      queue.push_back(joint.child);
    }
  }
}

// Works from the poses passed in, not from the model's cache. It first walks from the link towards
// the root collecting joint names, then fills a column for each movable joint whose name was met
// and leaves the others zero.
Jacobian plain_jacobian(const RobotWrapper& model, const std::vector<Pose>& poses,
                        std::uint64_t link) {
  const Eigen::Vector3d p = poses[link].topRightCorner<3, 1>();
  // Names and not positions, so movable joints that share a collected name each get a column.
  std::set<std::string> chain;
  std::string cur = model.robot().links[link].name;
  for (std::size_t guard = 0; guard <= model.robot().joints.size(); ++guard) {
    const auto joint_name = model.child_to_joint().find(cur);
    // A link without a joint leading to it ends the walk, which on a proper tree is the root.
    if (joint_name == model.child_to_joint().end()) break;
    chain.insert(joint_name->second);
    // The parent is taken from the first joint in the document with this name, even if a later
    // joint of the same name leads to the link.
    const auto first =
        std::find_if(model.robot().joints.begin(), model.robot().joints.end(),
                     [&](const JointSpec& j) { return j.name == joint_name->second; });
    // A joint whose parent is the current link would lead nowhere, so a self-loop stops the walk
    // here.
    if (first == model.robot().joints.end() || first->parent == cur) break;
    cur = first->parent;
  }
  Jacobian jacobian = Jacobian::Zero(3, static_cast<Eigen::Index>(model.dof()));
  for (std::size_t j = 0; j < model.dof(); ++j) {
    const JointSpec& joint = model.dof_joints()[j];
    const auto parent = model.link_index().find(joint.parent);
    // A joint hanging from a name that is no link has no parent pose to start from, so its column
    // stays zero.
    if (!chain.contains(joint.name) || parent == model.link_index().end()) continue;
    // The joint's frame before its own motion. For an axis that is not of unit length the motion
    // would rescale the axis, so taking the frame after it would give another column.
    const Pose frame = poses[parent->second] * joint.origin;
    const Eigen::Vector3d a = frame.topLeftCorner<3, 3>() * joint.axis;
    const Eigen::Vector3d pj = frame.topRightCorner<3, 1>();
    if (joint.joint_type == "revolute" || joint.joint_type == "continuous") {
      // Turning about a moves the point by a crossed with its offset from the joint, so the column
      // scales with the axis length.
      jacobian.col(static_cast<Eigen::Index>(j)) = a.cross(p - pj);
    } else if (joint.joint_type == "prismatic") {
      // A slide shifts the point along the axis wherever it is, so its position does not enter.
      jacobian.col(static_cast<Eigen::Index>(j)) = a;
    }
  }
  return jacobian;
}

// Largest entry difference, relative to the larger of 1 and the plain result's size.
template <typename A, typename B>
double relative_difference(const A& model, const B& plain) {
  // The floor of 1 makes this an absolute difference while the plain entries stay below 1; with a
  // largest entry of 50 the difference is divided by 50. maxCoeff needs at least one entry, so
  // matrices without columns must not be passed in.
  return (model - plain).cwiseAbs().maxCoeff() / std::max(1.0, plain.cwiseAbs().maxCoeff());
}

// Graphs that break the tree invariant: both traversals must end.
TEST(BrokenTrees, TraversalsTerminate) {
  struct Case {
    const char* name;
    UrdfRobot robot;
  };
  std::vector<Case> cases;
  // Two joints lead to a, and the later one, ca, is the one recorded. Walking up from c therefore
  // runs through b, a and c again without ever meeting the root.
  cases.push_back({"cycle reachable from the root",
                   make_robot({"root", "a", "b", "c"}, {{"r", "revolute", "root", "a"},
                                                        {"ab", "revolute", "a", "b"},
                                                        {"bc", "prismatic", "b", "c"},
                                                        {"ca", "revolute", "c", "a"}})});
  // The later joint aa is recorded for a and names a as its own parent, so the walk up from a must
  // not wait for a different link.
  cases.push_back({"self-loop", make_robot({"root", "a"}, {{"r", "revolute", "root", "a"},
                                                           {"aa", "revolute", "a", "a"},
                                                           {"ab", "revolute", "a", "b"}})});
  cases.push_back(
      {"two parents", make_robot({"root", "a", "b", "c", "d"}, {{"ra", "revolute", "root", "a"},
                                                                {"rb", "revolute", "root", "b"},
                                                                {"ac", "revolute", "a", "c"},
                                                                {"bc", "revolute", "b", "c"},
                                                                {"cd", "revolute", "c", "d"}})});
  // Puts three irregularities together: two links named x, two joints named xy, and a last child
  // that is no link.
  cases.push_back({"two-link cycle below a duplicate name",
                   make_robot({"root", "x", "y", "x"}, {{"rx", "continuous", "root", "x"},
                                                        {"xy", "continuous", "x", "y"},
                                                        {"yx", "continuous", "y", "x"},
                                                        {"xy", "continuous", "y", "root2"}})});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (JointSpec& joint : c.robot.joints) joint.axis = Eigen::Vector3d(0, 0, 1);
    // The offset gives the rotating joints a lever arm; with identity origins the links would
    // coincide and the revolute columns would be zero.
    for (JointSpec& joint : c.robot.joints) joint.origin(0, 3) = 0.1;
    RobotWrapper model = make_model(std::move(c.robot));
    const std::vector<double> q(model.dof(), 0.3);
    model.compute_forward_kinematics(q);
    // The poses come from the model because the plain forward pass would never finish on a cycle.
    // Only the Jacobians are compared with the plain route here.
    const std::vector<Pose> poses(model.link_poses().begin(), model.link_poses().end());
    for (std::uint64_t link = 0; link < model.robot().links.size(); ++link) {
      const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(link);
      EXPECT_TRUE(jacobian.allFinite());
      EXPECT_LE(relative_difference(jacobian, plain_jacobian(model, poses, link)), 1e-12)
          << "link " << model.robot().links[link].name;
    }
  }
}

TEST(BrokenTrees, LaterWriteOfATwiceChildRemains) {
  // No axis is set, and the default makes these joints slide along x. The link c is written first
  // from a at 1 and then from b at 2, so 2 remains.
  RobotWrapper model =
      make_model(make_robot({"root", "a", "b", "c"}, {{"ra", "prismatic", "root", "a"},
                                                      {"rb", "prismatic", "root", "b"},
                                                      {"ac", "fixed", "a", "c"},
                                                      {"bc", "fixed", "b", "c"}}));
  model.compute_forward_kinematics(std::vector<double>{1.0, 2.0});
  EXPECT_EQ(position(model, "a"), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(position(model, "b"), Eigen::Vector3d(2, 0, 0));
  EXPECT_EQ(position(model, "c"), Eigen::Vector3d(2, 0, 0));
  // The chain of c runs through the later joint bc.
  Jacobian expected(3, 2);
  // Filled row by row: the column of ra is zero and that of rb is (1, 0, 0), although a joint
  // leads from a to c as well.
  expected << 0, 1, 0, 0, 0, 0;
  EXPECT_EQ(model.compute_single_link_position_jacobian_cached(3), expected);
}

TEST(BrokenTrees, SelfLoopReadsTheParentPoseOnce) {
  // aa rewrites a, but ab still starts from a's pose as it was before.
  UrdfRobot robot = make_robot(
      {"root", "a", "b"},
      {{"ra", "prismatic", "root", "a"}, {"aa", "prismatic", "a", "a"}, {"ab", "fixed", "a", "b"}});
  RobotWrapper model = make_model(std::move(robot));
  // ra puts a at 1, and aa moves it on by 10 to 11. The fixed joint ab still starts from 1, which
  // is where b ends up.
  model.compute_forward_kinematics(std::vector<double>{1.0, 10.0});
  EXPECT_EQ(position(model, "a"), Eigen::Vector3d(11, 0, 0));
  EXPECT_EQ(position(model, "b"), Eigen::Vector3d(1, 0, 0));
}

// Nothing here measures time; a step whose cost grows with the square of the 50000 joints would
// show as a test that runs far longer. The depth also strains a traversal that recurses once per
// link.
TEST(BrokenTrees, LongChainsBuildInLinearTime) {
  UrdfRobot robot;
  const int n = 50000;
  // One link more than joints, so the last link has index n and every joint is on its chain.
  for (int i = 0; i <= n; ++i) robot.links.push_back(LinkSpec{indexed("l", i)});
  for (int i = 0; i < n; ++i) {
    JointSpec joint;
    joint.name = indexed("j", i);
    joint.joint_type = "prismatic";
    joint.parent = indexed("l", i);
    joint.child = indexed("l", i + 1);
    robot.joints.push_back(joint);
  }
  RobotWrapper model = make_model(std::move(robot));
  const std::vector<double> q(n, 1e-3);
  model.compute_forward_kinematics(q);
  // 50000 steps of 0.001 add up to 50, with a tolerance for the rounding collected over that many
  // additions.
  EXPECT_NEAR(position(model, "l50000").x(), 50.0, 1e-9);
  const Jacobian jacobian = model.compute_single_link_position_jacobian_cached(n);
  // Each joint contributes a 1 in the x row, and adding ones is exact in doubles at this size, so
  // the sum can be compared with equality.
  EXPECT_EQ(jacobian.row(0).sum(), n);
}

// Central differences of forward kinematics against every Jacobian column, at random
// joint vectors; the worst deviation over all links and joints.
double worst_jacobian_error(RobotWrapper& model, int trials, unsigned seed) {
  // Each call overwrites the model's cached poses, which fixes the order of the steps in the trial
  // loop.
  const auto positions = [&](const std::vector<double>& q) {
    model.compute_forward_kinematics(q);
    std::vector<Eigen::Vector3d> result;
    for (std::uint64_t l = 0; l < model.robot().links.size(); ++l) {
      result.push_back(model.cached_link_position(l));
    }
    return result;
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  // The error of a central difference falls with h squared, while rounding grows as h shrinks, at
  // roughly 1e-16 / 1e-6 = 1e-10 for positions near 1. Both stay well below the 1e-7 bound.
  const double h = 1e-6;
  double worst = 0.0;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<double> q(model.dof());
    for (double& v : q) v = angle(rng);
    // The returned positions are dropped; the call is there to load the cache with q for the
    // Jacobians that follow.
    positions(q);
    // Collected for every link before the differences begin, because the shifted joint vectors
    // below replace the poses these calls read.
    std::vector<Jacobian> jacobians;
    for (std::uint64_t l = 0; l < model.robot().links.size(); ++l) {
      jacobians.push_back(model.compute_single_link_position_jacobian_cached(l));
    }
    for (std::size_t j = 0; j < q.size(); ++j) {
      std::vector<double> plus = q, minus = q;
      plus[j] += h;
      minus[j] -= h;
      const auto p_plus = positions(plus);
      const auto p_minus = positions(minus);
      for (std::size_t l = 0; l < jacobians.size(); ++l) {
        const Eigen::Vector3d difference = (p_plus[l] - p_minus[l]) / (2 * h);
        const double error = (jacobians[l].col(static_cast<Eigen::Index>(j)) - difference).norm();
        // The bound is checked here and names the link and joint, so a caller need not inspect the
        // returned worst error.
        EXPECT_LT(error, 1e-7) << "link " << model.robot().links[l].name << " joint "
                               << model.dof_joints()[j].name;
        worst = std::max(worst, error);
      }
    }
  }
  return worst;
}

// gtest makes a new fixture object for each test, so each starts from a freshly loaded model and
// not from poses that another test left in the cache.
class HandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto robot = UrdfRobot::from_file(std::string(ORVEL_FIXTURES) + "/kin_three_finger.urdf");
    // A fatal failure in SetUp keeps the test body from running, so no test works on a model that
    // was not loaded.
    ASSERT_TRUE(robot) << robot.error();
    auto model = RobotWrapper::create(std::move(*robot));
    ASSERT_TRUE(model) << model.error();
    model_ = std::move(*model);
  }

  // Leaves the cache at q as a side effect. A caller that wants Jacobians at a certain vector must
  // make that vector its latest call.
  std::vector<Eigen::Vector3d> positions(const std::vector<double>& q) {
    model_.compute_forward_kinematics(q);
    std::vector<Eigen::Vector3d> result;
    for (std::uint64_t l = 0; l < model_.robot().links.size(); ++l) {
      result.push_back(model_.cached_link_position(l));
    }
    return result;
  }

  RobotWrapper model_;
};

TEST_F(HandFixture, JacobianColumnsMatchCentralDifferences) {
  // Stops early if the description no longer has ten movable joints.
  ASSERT_EQ(model_.dof(), 10u);
  // The comparison raises its own failures, and the fixed seed repeats the same twenty joint
  // vectors on each run.
  worst_jacobian_error(model_, 20, 7);
}

TEST(LinkJacobian, MatchesCentralDifferencesOnFullHands) {
  const std::string shared = ORVEL_SHARED_HANDS;
  const std::string hands[] = {std::string(ORVEL_FIXTURES) + "/kin_hand22.urdf",
                               shared + "/allegro_right.urdf", shared + "/leap_right.urdf",
                               shared + "/ability_right.urdf"};
  for (const std::string& path : hands) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) continue;  // the shared hands are absent on a user's clone
    auto robot = UrdfRobot::from_file(path);
    ASSERT_TRUE(robot) << robot.error();
    auto model = RobotWrapper::create(std::move(*robot));
    ASSERT_TRUE(model) << model.error();
    // Each trial costs two forward passes per movable joint, so the trial count is kept far below
    // that of the single small hand.
    worst_jacobian_error(*model, 3, 13);
  }
}

// Runs both routes from the same pose cache and joint vector and checks every pose
// and Jacobian; data keeps the poses of this route for the next call.
void expect_matches_plain_route(const RobotWrapper& model, KinematicData& data,
                                const std::vector<double>& q) {
  // Taken before the other route overwrites data: links that no chain reaches keep their previous
  // pose, so both routes have to start from the same poses to agree on them.
  std::vector<Pose> poses(data.world_T_link.begin(), data.world_T_link.end());
  plain_forward_kinematics(model, q, poses);
  forward_kinematics(model.tree(), q, data);
  // One buffer serves all the links, so a column that a call failed to write would still hold the
  // values of the link before.
  Jacobian jacobian(3, static_cast<Eigen::Index>(model.dof()));
  for (std::uint64_t l = 0; l < poses.size(); ++l) {
    const Pose& world_T_link = data.world_T_link[l];
    EXPECT_LE(relative_difference(world_T_link, poses[l]), 1e-12)
        << "link " << model.robot().links[l].name << "\n"
        << world_T_link << "\n"
        << poses[l];
    EXPECT_EQ(world_T_link.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // Built on the poses of the plain route, so the two Jacobians have no intermediate result in
    // common.
    const Jacobian plain = plain_jacobian(model, poses, l);
    link_position_jacobian(model.tree(), data, l, jacobian);
    ASSERT_EQ(jacobian.cols(), plain.cols());
    // Without movable joints the matrices have no entries, and the largest entry of an empty
    // matrix is undefined.
    if (plain.cols() > 0) {
      EXPECT_LE(relative_difference(jacobian, plain), 1e-12)
          << "link " << model.robot().links[l].name << "\n"
          << jacobian << "\n"
          << plain;
    }
  }
}

TEST(ForwardKinematics, MatchesThePlainRouteOnRandomTrees) {
  // Random trees in shuffled document order: every type text, zero and non-unit axes,
  // repeated joint names, joints from or to links that do not exist, vectors of every length.
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const char* types[] = {"revolute", "continuous", "prismatic", "fixed", "floating", "Revolute"};
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Between 2 and 15 links, so there is at least one joint.
    const int n = 2 + static_cast<int>(rng() % 14);
    UrdfRobot robot;
    for (int i = 0; i < n; ++i) robot.links.push_back(LinkSpec{indexed("l", i)});
    // A parent's number is always below its child's, which rules out cycles; the plain forward
    // pass needs that to finish.
    for (int i = 1; i < n; ++i) {
      JointSpec joint;
      // About one joint in six takes a number below its own, which can repeat the name of another
      // joint.
      joint.name = (rng() % 6 == 0) ? indexed("j", static_cast<int>(rng() % i)) : indexed("j", i);
      joint.joint_type = types[rng() % std::size(types)];
      // A parent called ghost is no link, so the joint and what hangs below it are not reached
      // from the root.
      joint.parent = (rng() % 12 == 0) ? "ghost" : indexed("l", static_cast<int>(rng() % i));
      // A child that is not listed leaves link i with no joint leading to it, another way to get
      // an unreached link.
      joint.child = (rng() % 12 == 0) ? indexed("missing", i) : indexed("l", i);
      joint.origin = origin_transform({unit(rng), unit(rng), unit(rng)},
                                      {3 * unit(rng), 3 * unit(rng), 3 * unit(rng)});
      // A quarter of the axes are zero, a quarter have unit length and the remaining half are
      // scaled to other lengths.
      switch (rng() % 4) {
        case 0:
          joint.axis = Eigen::Vector3d::Zero();
          break;
        case 1:
          joint.axis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
          break;
        default:
          joint.axis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) * 1.5;
          break;
      }
      robot.joints.push_back(joint);
    }
    // The first link stays in place. Links that lost their joint are no children either, so l0 is
    // sure to become the root only while it is listed first.
    std::shuffle(robot.links.begin() + 1, robot.links.end(), rng);
    // After this a joint may stand in the document before the joint its parent depends on, so an
    // evaluation in plain document order would go wrong.
    std::shuffle(robot.joints.begin(), robot.joints.end(), rng);
    const RobotWrapper model = make_model(std::move(robot));
    KinematicData data(model.tree());
    // Distinct starting positions make it visible whether an unreached link keeps its pose or is
    // reset to the identity.
    for (Pose& pose : data.world_T_link) {
      pose.topRightCorner<3, 1>() = Eigen::Vector3d(unit(rng), 5, 0);
    }
    const std::size_t dof = model.dof();
    // Covers a full vector, an empty one, one that ends halfway and one with three values too
    // many. The data is not reset in between, so each run starts from the poses of the one before.
    for (const std::size_t length : {dof, std::size_t{0}, dof / 2, dof + 3}) {
      std::vector<double> q(length);
      for (double& v : q) v = 4 * unit(rng);
      expect_matches_plain_route(model, data, q);
    }
  }
}

TEST(ForwardKinematics, MatchesThePlainRouteOnHands) {
  const std::string shared = ORVEL_SHARED_HANDS;
  const std::string hands[] = {std::string(ORVEL_FIXTURES) + "/kin_hand22.urdf",
                               std::string(ORVEL_FIXTURES) + "/kin_three_finger.urdf",
                               shared + "/allegro_right.urdf", shared + "/leap_right.urdf",
                               shared + "/ability_right.urdf"};
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  for (const std::string& path : hands) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) continue;  // the shared hands are absent on a user's clone
    auto robot = UrdfRobot::from_file(path);
    ASSERT_TRUE(robot) << robot.error();
    const RobotWrapper model = make_model(std::move(*robot));
    // Shared by the twenty vectors, so poses left over from one vector would show as a difference
    // in the next.
    KinematicData data(model.tree());
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> q(model.dof());
      for (double& v : q) v = angle(rng);
      expect_matches_plain_route(model, data, q);
    }
  }
}

TEST_F(HandFixture, FoldedJacobianMatchesDifferencesOverVariables) {
  // Optimise every joint except the two mimic ones; the adaptor fills them in.
  const auto mimic = model_.robot().parse_mimic_joints();
  // The rest of the test skips these two joints by name, so it stops if the description lists
  // others.
  ASSERT_EQ(mimic.mimic_joints, (std::vector<std::string>{"a_dip", "t_mcp"}));
  std::vector<std::string> dof_names, target_names;
  std::vector<std::uint64_t> targets;
  // Builds two parallel lists: target_names[i] is the i-th variable and targets[i] its position in
  // the full joint vector. With ten joints and two mimic ones there are eight variables.
  for (std::uint64_t j = 0; j < model_.dof(); ++j) {
    const std::string& name = model_.dof_joints()[j].name;
    dof_names.push_back(name);
    if (name == "a_dip" || name == "t_mcp") continue;
    target_names.push_back(name);
    targets.push_back(j);
  }
  const auto made = MimicJointKinematicAdaptor::from_names(mimic, dof_names, target_names);
  ASSERT_TRUE(made.has_value()) << made.error();
  const MimicJointKinematicAdaptor& adaptor = *made;

  // Expands the variables to a full joint vector: each goes to its own position, and the adaptor
  // then overwrites the mimic entries, which hold zero until that point.
  const auto full = [&](const std::vector<double>& x) {
    std::vector<double> q(model_.dof(), 0.0);
    for (std::size_t i = 0; i < targets.size(); ++i) q[targets[i]] = x[i];
    adaptor.forward_qpos(q);
    return q;
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> angle(-1.2, 1.2);
  const double h = 1e-6;
  const std::uint64_t tip = model_.link_index().at("a_tip");
  const std::uint64_t thumb = model_.link_index().at("t_tip");
  for (int trial = 0; trial < 10; ++trial) {
    std::vector<double> x(targets.size());
    for (double& v : x) v = angle(rng);
    for (const std::uint64_t link : {tip, thumb}) {
      // Reloads the poses for x. The difference loop of the previous link left the cache at a
      // shifted vector, and the Jacobian calls below read whatever is cached.
      positions(full(x));
      const Jacobian folded =
          adaptor.backward_jacobian(model_.compute_single_link_position_jacobian_cached(link));
      Jacobian into(3, static_cast<Eigen::Index>(targets.size()));
      // The overload that writes into a caller's buffer has to give exactly the same numbers as
      // the one that returns a matrix.
      adaptor.backward_jacobian(model_.compute_single_link_position_jacobian_cached(link), into);
      EXPECT_EQ(folded, into);
      for (std::size_t i = 0; i < x.size(); ++i) {
        std::vector<double> plus = x, minus = x;
        plus[i] += h;
        minus[i] -= h;
        // The shifted vectors pass through full, so the mimic joints move along with the variable
        // they follow, and a folded column has to include their share. The result is typed as
        // Vector3d because an Eigen expression kept with auto would refer to the temporary
        // position lists.
        const Eigen::Vector3d difference =
            (positions(full(plus))[link] - positions(full(minus))[link]) / (2 * h);
        EXPECT_LT((folded.col(static_cast<Eigen::Index>(i)) - difference).norm(), 1e-7)
            << "variable " << model_.dof_joints()[targets[i]].name;
      }
    }
  }
}

TEST_F(HandFixture, ForwardPassAndBufferJacobianDoNotAllocate) {
#if !defined(ORVEL_COUNTS_ALLOCATIONS)
  GTEST_SKIP() << "allocation counting needs the default allocator";
#endif
  // The joint vector and the buffer are made before counting starts, so their own storage is not
  // counted.
  const std::vector<double> q(model_.dof(), 0.2);
  Jacobian jacobian(3, static_cast<Eigen::Index>(model_.dof()));
  g_allocations = 0;
  // The first pass is counted as well, so working storage has to exist once the model is built and
  // cannot be set up lazily on first use.
  g_count_allocations = true;
  for (int repeat = 0; repeat < 3; ++repeat) {
    model_.compute_forward_kinematics(q);
    for (std::uint64_t link = 0; link < model_.robot().links.size(); ++link) {
      model_.compute_single_link_position_jacobian_cached(link, jacobian);
    }
  }
  // Switched off before the check, since gtest may allocate while it evaluates or reports.
  g_count_allocations = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace orvel
