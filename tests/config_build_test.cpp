/*
 * Tests how a retargeting configuration becomes a working retargeter, and how six dummy joints are
 * put in front of a robot's root. Most tests load a fixture file or fill a configuration by hand,
 * pass it to build, and then look at the optimizer, the joint limits, the filter and the start
 * pose. Some go on to run frames and compare link positions with those of a known pose. The
 * failing cases tell two kinds apart: errors returned as messages, and broken preconditions that
 * surface as AbortError. URDF texts too odd for fixtures are written to a temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "abort.hpp"
#include "retargeting_config.hpp"
#include "temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Names = std::vector<std::string>;
using Indices = std::vector<std::uint64_t>;

const fs::path kFixtures = ORVEL_FIXTURES;

// The order counts: entry k is compared with joint k of the changed robot, and these six also take
// the first six places among the degrees of freedom.
const Names kDummyJoints = {"dummy_x_translation_joint", "dummy_y_translation_joint",
                            "dummy_z_translation_joint", "dummy_x_rotation_joint",
                            "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};
const Names kDummyLinks = {"dummy_x_translation_link", "dummy_y_translation_link",
                           "dummy_z_translation_link", "dummy_x_rotation_link",
                           "dummy_y_rotation_link",    "dummy_z_rotation_link"};
// The fixture hand's joints in the order of its degrees of freedom. Index lists in the tests below
// refer to these positions, with thumb_j1 at 4.
const Names kHandDof = {"index_j1", "index_j2", "middle_j1", "middle_j2", "thumb_j1"};

RetargetingConfig load(const std::string& name) {
  auto config = RetargetingConfig::load_from_file(kFixtures / name);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  // ASSERT macros need a void function, so a failed load is recorded by EXPECT and a default
  // configuration is handed back.
  return config ? *config : RetargetingConfig{};
}

// A position configuration over one fixture URDF, found through urdf_dir.
RetargetingConfig position_on(const std::string& urdf, Names links) {
  RetargetingConfig c;
  c.type = RetargetingType::Position;
  c.urdf_path = urdf;
  c.urdf_dir = kFixtures;
  // Must come before the names are moved away, since it needs their count. Validation wants as
  // many indices as link names.
  c.target_link_human_indices = Indices(links.size(), 0);
  c.target_link_names = std::move(links);
  return c;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  // Runs over the length of a, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

std::vector<std::string> joint_names(const UrdfRobot& robot) {
  std::vector<std::string> out;
  for (const JointSpec& j : robot.joints) out.push_back(j.name);
  return out;
}

TEST(AddDummyFreeJoints, OneLinkRobotBecomesAChain) {
  UrdfRobot robot;
  robot.name = "single";
  robot.links = {LinkSpec{"base"}};
  add_dummy_free_joints(robot);
  ASSERT_EQ(robot.links.size(), 7u);
  ASSERT_EQ(robot.joints.size(), 6u);
  EXPECT_EQ(robot.name, "single");
  // The first dummy link takes over as root, and the former root becomes the last link of the
  // chain.
  EXPECT_EQ(robot.root_link(), "dummy_x_translation_link");
  EXPECT_EQ(robot.links[6].name, "base");
  const double two_pi = 6.283185307179586;
  for (std::size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const JointSpec& j = robot.joints[k];
    EXPECT_EQ(robot.links[k].name, kDummyLinks[k]);
    EXPECT_EQ(j.name, kDummyJoints[k]);
    EXPECT_EQ(j.joint_type, k < 3 ? "prismatic" : "revolute");
    EXPECT_EQ(j.parent, kDummyLinks[k]);
    // Joint k leads from dummy link k to dummy link k + 1, and the sixth joint closes the chain at
    // the former root.
    EXPECT_EQ(j.child, k < 5 ? kDummyLinks[k + 1] : "base");
    Eigen::Vector3d axis = Eigen::Vector3d::Zero();
    // The axes run x, y, z twice: joint 1 slides along y, and joint 4 turns about y because 4 % 3
    // is 1.
    axis[static_cast<Eigen::Index>(k % 3)] = 1.0;
    EXPECT_EQ(j.axis, axis);
    EXPECT_EQ(j.origin, Pose::Identity());
    ASSERT_TRUE(j.limit.has_value());
    EXPECT_EQ(j.limit->lower, k < 3 ? -5.0 : -two_pi);
    EXPECT_EQ(j.limit->upper, k < 3 ? 5.0 : two_pi);
    EXPECT_EQ(j.limit->effort, 10.0);
    EXPECT_EQ(j.limit->velocity, 3.14);
    EXPECT_FALSE(j.mimic.has_value());
  }
  // The robot is moved away here, so the checks on its links and joints have to stand above.
  auto model = RobotWrapper::create(std::move(robot));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->dof(), 6u);
}

TEST(AddDummyFreeJoints, FormerEntriesMoveSixOn) {
  auto robot = UrdfRobot::from_file(kFixtures / "cfg_hand.urdf");
  ASSERT_TRUE(robot.has_value()) << robot.error();
  // The function changes the robot in place, so a copy is needed to compare with.
  const UrdfRobot before = *robot;
  add_dummy_free_joints(*robot);
  ASSERT_EQ(robot->links.size(), before.links.size() + 6);
  ASSERT_EQ(robot->joints.size(), before.joints.size() + 6);
  // The dummies go in at the front in both lists, so what was at i is now at i + 6, with its
  // origin untouched.
  for (std::size_t i = 0; i < before.links.size(); ++i)
    EXPECT_EQ(robot->links[i + 6].name, before.links[i].name);
  for (std::size_t i = 0; i < before.joints.size(); ++i) {
    EXPECT_EQ(robot->joints[i + 6].name, before.joints[i].name);
    EXPECT_EQ(robot->joints[i + 6].origin, before.joints[i].origin);
  }
  // The sixth dummy joint, at index 5, is the one that ties the chain to the former root.
  EXPECT_EQ(robot->joints[5].child, "palm");
  EXPECT_EQ(robot->root_link(), "dummy_x_translation_link");
}

TEST(AddDummyFreeJoints, NoRootLeavesRobotUnchanged) {
  // For this same fixture build answers "No root link found". Without a root there is nothing to
  // hang the chain on, so both lists must stay as they were.
  auto robot = UrdfRobot::from_file(kFixtures / "cfg_no_root.urdf");
  ASSERT_TRUE(robot.has_value()) << robot.error();
  add_dummy_free_joints(*robot);
  EXPECT_EQ(robot->links.size(), 2u);
  EXPECT_EQ(joint_names(*robot), (Names{"ab", "ba"}));

  // A robot with no links at all has no root either.
  UrdfRobot empty;
  add_dummy_free_joints(empty);
  EXPECT_TRUE(empty.links.empty());
  EXPECT_TRUE(empty.joints.empty());
}

TEST(AddDummyFreeJoints, RepeatedDummyLinkNameKeepsBoth) {
  UrdfRobot robot;
  // The only link already bears the name of the fifth dummy link, so the result has it twice: the
  // dummy at 4 and the original at 6.
  robot.links = {LinkSpec{"dummy_y_rotation_link"}};
  add_dummy_free_joints(robot);
  ASSERT_EQ(robot.links.size(), 7u);
  EXPECT_EQ(robot.links[4].name, "dummy_y_rotation_link");
  EXPECT_EQ(robot.links[6].name, "dummy_y_rotation_link");
  auto model = RobotWrapper::create(std::move(robot));
  ASSERT_TRUE(model.has_value());
  // The model still builds, and the name leads to the later of the two links.
  EXPECT_EQ(model->link_index().at("dummy_y_rotation_link"), 6u);
}

TEST(RetargetingConfigBuild, VectorFromFile) {
  auto built = RetargetingConfig::build(load("cfg_vector.yml"));
  ASSERT_TRUE(built.has_value()) << built.error();
  SeqRetargeting& r = *built;
  // The cast checks that the configured type selected the matching optimizer class.
  auto* opt = dynamic_cast<VectorOptimizer*>(&r.optimizer());
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->dof_joint_names(), kHandDof);
  EXPECT_EQ(opt->opt_dof(), 4u);
  EXPECT_EQ(Indices(opt->idx_pin2target().begin(), opt->idx_pin2target().end()),
            (Indices{0, 1, 2, 3}));
  // Four of the five joints are optimised, so thumb_j1 at index 4 is left for the caller to supply
  // on every frame.
  EXPECT_EQ(Indices(opt->idx_pin2fixed().begin(), opt->idx_pin2fixed().end()), (Indices{4}));
  EXPECT_EQ(opt->settings().huber_delta, 0.02);
  EXPECT_EQ(opt->settings().normal_delta, 0.004);
  EXPECT_EQ(opt->settings().scaling_factor, 1.2);
  ASSERT_EQ(r.joint_limits().size(), 4u);
  EXPECT_EQ(r.joint_limits()[0], (JointLimitPair{-0.5, 1.5}));
  EXPECT_EQ(r.joint_limits()[1], (JointLimitPair{0.0, 1.6}));
  // The solver's bounds lie 0.001 outside the joint limits: 0.0 to 1.6 becomes -0.001 to 1.601.
  EXPECT_DOUBLE_EQ(opt->data().lower_bounds()[1], -0.001);
  EXPECT_DOUBLE_EQ(opt->data().upper_bounds()[1], 1.601);
  // The start pose is the middle of each range: (-0.5 + 1.5) / 2 = 0.5 and (0.0 + 1.6) / 2 = 0.8.
  EXPECT_EQ(r.last_qpos(), (std::vector<double>{0.5, 0.8, 0.5, 0.8}));
  ASSERT_TRUE(r.filter().has_value());
  EXPECT_EQ(r.filter()->alpha(), 0.5);
  EXPECT_FALSE(opt->data().adaptor().has_value());

  // The palm-to-tip vectors of a known pose as targets: retargeting brings the
  // robot's vectors much closer to them than the warm start was.
  const std::vector<double> q = {0.3, 0.6, 0.2, 0.9, 0.0};
  // The palm comes first because the lambda subtracts entry 0 from entries 1 and 2, which gives
  // six numbers.
  const Names links = {"palm", "index_tip", "middle_tip"};
  auto vectors = [&](const std::vector<double>& qpos) {
    auto p = opt->link_positions(qpos, links);
    EXPECT_TRUE(p.has_value());
    std::vector<double> v;
    for (int t = 1; t <= 2; ++t)
      for (int k = 0; k < 3; ++k) v.push_back((*p)[t][k] - (*p)[0][k]);
    return v;
  };
  const std::vector<double> target = vectors(q);
  std::vector<double> ref;
  for (double x : target)
    ref.push_back(x / 1.2);  // the configured scaling is applied to the reference
  // Has to be measured before the first retarget call, which moves the stored pose. The single 0.0
  // is the value of the fixed thumb joint, the same as in q.
  const double before = distance(vectors(r.get_qpos(std::vector<double>{0.0})), target);
  std::vector<double> out;
  // The same reference is repeated because a low-pass filter is in place and one frame need not
  // arrive.
  for (int frame = 0; frame < 50; ++frame) out = r.retarget(ref, std::vector<double>{0.0});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4], 0.0);
  // The limit is relative to the start: at least 80 percent of the distance must be gone.
  EXPECT_LT(distance(vectors(out), target), 0.2 * before);
}

TEST(RetargetingConfigBuild, PositionFromFile) {
  auto built = RetargetingConfig::build(load("cfg_position.yml"));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto* opt = dynamic_cast<PositionOptimizer*>(&built->optimizer());
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->data().target_joint_names(), kHandDof);
  EXPECT_EQ(opt->settings().huber_delta, 0.05);
  EXPECT_EQ(opt->settings().normal_delta, 0.001);
  ASSERT_EQ(built->joint_limits().size(), 5u);
  // The continuous thumb joint has no limit element.
  EXPECT_EQ(built->joint_limits()[4], (JointLimitPair{-10000.0, 10000.0}));
  // All five joints are optimised, so the calls below pass no fixed values.
  EXPECT_TRUE(built->optimizer().idx_pin2fixed().empty());
  ASSERT_TRUE(built->filter().has_value());
  EXPECT_EQ(built->filter()->alpha(), 0.1);

  // Tip positions of a known pose as targets: retargeting brings the tips much
  // closer to them than the warm start was.
  const std::vector<double> q = {0.4, 0.7, -0.2, 1.1, 0.5};
  const Names tips = {"index_tip", "middle_tip", "thumb_tip"};
  auto positions = [&](const std::vector<double>& qpos) {
    auto p = opt->link_positions(qpos, tips);
    EXPECT_TRUE(p.has_value());
    std::vector<double> v;
    // Flattens the points to x, y, z of each tip in turn, the same layout that retarget takes as
    // its reference.
    for (const auto& x : *p) v.insert(v.end(), x.begin(), x.end());
    return v;
  };
  const std::vector<double> ref = positions(q);
  // Taken before any frame runs, so it describes the untouched start pose.
  const double before = distance(positions(built->get_qpos(std::nullopt)), ref);
  std::vector<double> out;
  for (int frame = 0; frame < 50; ++frame) out = built->retarget(ref, {});
  EXPECT_LT(distance(positions(out), ref), 0.2 * before);
}

TEST(RetargetingConfigBuild, DexPilotFromFileWithDummyJoints) {
  RetargetingConfig config = load("cfg_dexpilot.yml");
  EXPECT_EQ(config.huber_delta, 0.5);
  auto built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto* opt = dynamic_cast<DexPilotOptimizer*>(&built->optimizer());
  ASSERT_NE(opt, nullptr);
  // The configuration says 0.5 and the optimizer works with 0.03, which pins that this type does
  // not take huber_delta from the configuration.
  EXPECT_EQ(opt->settings().huber_delta, 0.03);
  EXPECT_EQ(opt->settings().eta1, 1e-4);
  EXPECT_EQ(opt->settings().eta2, 0.03);
  EXPECT_EQ(opt->settings().project_dist, 0.02);
  EXPECT_EQ(opt->settings().escape_dist, 0.04);
  EXPECT_EQ(opt->num_fingers(), 3u);
  // Six dummy joints and then the five of the hand make the eleven limits checked below.
  Names expected = kDummyJoints;
  expected.insert(expected.end(), kHandDof.begin(), kHandDof.end());
  EXPECT_EQ(opt->dof_joint_names(), expected);
  EXPECT_EQ(opt->data().target_joint_names(), expected);
  EXPECT_EQ(opt->link_names().front(), "dummy_x_translation_link");
  ASSERT_EQ(built->joint_limits().size(), 11u);
  EXPECT_EQ(built->joint_limits()[0], (JointLimitPair{-5.0, 5.0}));
  EXPECT_EQ(built->joint_limits()[5], (JointLimitPair{-6.283185307179586, 6.283185307179586}));
  EXPECT_FALSE(built->filter().has_value());  // low_pass_alpha -1
  // The configuration was only read: the copy it was built from is unchanged.
  EXPECT_FALSE(config.target_joint_names.has_value());
}

TEST(RetargetingConfigBuild, DummyJointsGoInFrontOfGivenNames) {
  RetargetingConfig c = position_on("cfg_hand.urdf", {"index_tip"});
  c.add_dummy_free_joint = true;
  // One of the given names is itself a dummy joint, so it ends up in the target list twice.
  c.target_joint_names = Names{"middle_j2", "dummy_y_rotation_joint", "index_j1"};
  auto built = RetargetingConfig::build(c);
  ASSERT_TRUE(built.has_value()) << built.error();
  Names expected = kDummyJoints;
  expected.insert(expected.end(), {"middle_j2", "dummy_y_rotation_joint", "index_j1"});
  EXPECT_EQ(built->optimizer().data().target_joint_names(), expected);
  const auto idx = built->optimizer().idx_pin2target();
  // With the dummies at 0 to 5, the hand's joints start at 6. So middle_j2 is 9, index_j1 is 6,
  // and the repeated dummy_y_rotation_joint is 4 both times.
  EXPECT_EQ(Indices(idx.begin(), idx.end()), (Indices{0, 1, 2, 3, 4, 5, 9, 4, 6}));
  EXPECT_EQ(built->joint_limits().size(), 9u);
  EXPECT_EQ(built->joint_limits()[6], (JointLimitPair{0.0, 1.6}));
  // Both entries of the repeated joint carry the same limits.
  EXPECT_EQ(built->joint_limits()[7], built->joint_limits()[4]);
}

TEST(RetargetingConfigBuild, EmptyTargetJointList) {
  RetargetingConfig c = position_on("cfg_hand.urdf", {"index_tip"});
  // An empty list is not the same as an unset one: unset, as in NoJointLimits below, makes all
  // five joints targets, while empty leaves all five to the caller.
  c.target_joint_names = Names{};
  auto built = RetargetingConfig::build(c);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->optimizer().opt_dof(), 0u);
  EXPECT_TRUE(built->joint_limits().empty());
  EXPECT_TRUE(built->last_qpos().empty());
  EXPECT_EQ(built->optimizer().idx_pin2fixed().size(), 5u);
  const std::vector<double> fixed = {0.1, 0.2, 0.3, 0.4, 0.5};
  // With nothing to optimise, a frame still returns one value per joint.
  EXPECT_EQ(built->retarget(std::vector<double>{0.0, 0.1, 0.2}, fixed).size(), 5u);
}

TEST(RetargetingConfigBuild, NoJointLimits) {
  RetargetingConfig c = position_on("cfg_hand.urdf", {"index_tip", "middle_tip"});
  c.has_joint_limits = false;
  auto built = RetargetingConfig::build(c);
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->joint_limits().size(), 5u);
  // Without limits every joint gets the same wide range, so the start pose is its middle, 0, and
  // the solver's lower bound is -10000 - 0.001.
  for (const JointLimitPair& pair : built->joint_limits())
    EXPECT_EQ(pair, (JointLimitPair{-10000.0, 10000.0}));
  EXPECT_EQ(built->last_qpos(), std::vector<double>(5, 0.0));
  EXPECT_EQ(built->optimizer().data().lower_bounds(), std::vector<double>(5, -10000.001));
}

TEST(RetargetingConfigBuild, FilterOnlyForAlphaInUnitRange) {
  struct Case {
    double alpha;
    bool filter;
  };
  // Both ends of the range count as inside. NaN is among the values that must give no filter.
  const Case cases[] = {{0.0, true},
                        {1.0, true},
                        {0.3, true},
                        {1.5, false},
                        {-0.1, false},
                        {std::numeric_limits<double>::quiet_NaN(), false},
                        {std::numeric_limits<double>::infinity(), false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.alpha);
    RetargetingConfig c = position_on("cfg_hand.urdf", {"index_tip"});
    c.low_pass_alpha = k.alpha;
    auto built = RetargetingConfig::build(c);
    ASSERT_TRUE(built.has_value()) << built.error();
    // An ASSERT, because the lines below dereference the filter when one is expected.
    ASSERT_EQ(built->filter().has_value(), k.filter);
    if (k.filter) {
      EXPECT_EQ(built->filter()->alpha(), k.alpha);
      // Building must not feed the filter; it starts without any state.
      EXPECT_FALSE(built->filter()->initialized());
      EXPECT_FALSE(built->filter()->state().has_value());
    }
  }
}

TEST(RetargetingConfigBuild, MimicAdaptorInstalled) {
  RetargetingConfig c = position_on("cfg_mimic.urdf", {"tip"});
  // Only the source joint is a target. The mimic joint at index 1 is computed from it, so it
  // appears neither among the targets nor among the fixed joints.
  c.target_joint_names = Names{"prox_joint"};
  auto built = RetargetingConfig::build(c);
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& adaptor = built->optimizer().data().adaptor();
  ASSERT_TRUE(adaptor.has_value());
  EXPECT_EQ(adaptor->target_indices(), (Indices{0}));
  EXPECT_EQ(adaptor->source_indices(), (Indices{0}));
  EXPECT_EQ(adaptor->mimic_indices(), (Indices{1}));
  EXPECT_EQ(adaptor->source_positions(), (Indices{0}));
  EXPECT_EQ(adaptor->multipliers(), (std::vector<double>{0.5}));
  EXPECT_EQ(adaptor->offsets(), (std::vector<double>{0.1}));
  EXPECT_TRUE(built->optimizer().idx_pin2fixed().empty());
  // The mimic joint follows its source in the returned vector.
  const std::vector<double> out = built->retarget(std::vector<double>{0.0, 0.0, 0.1}, {});
  ASSERT_EQ(out.size(), 2u);
  // Multiplier 0.5 and offset 0.1 apply to the returned values too: a source at 0.4 would put the
  // mimic joint at 0.3.
  EXPECT_DOUBLE_EQ(out[1], 0.5 * out[0] + 0.1);

  // build was given a copy, so the same configuration can be changed and built again.
  c.ignore_mimic_joint = true;
  auto ignored = RetargetingConfig::build(c);
  ASSERT_TRUE(ignored.has_value()) << ignored.error();
  EXPECT_FALSE(ignored->optimizer().data().adaptor().has_value());
  // Once mimicry is ignored, joint 1 is an ordinary joint outside the targets, and the caller has
  // to supply it.
  EXPECT_EQ(Indices(ignored->optimizer().idx_pin2fixed().begin(),
                    ignored->optimizer().idx_pin2fixed().end()),
            (Indices{1}));
}

TEST(RetargetingConfigBuild, MimicMessages) {
  struct Case {
    const char* urdf;
    // nullopt leaves the target list unset, while an empty list asks for no targets. The two lead
    // to different messages for the same URDF.
    std::optional<Names> targets;
    std::string message;
  };
  const Case cases[] = {
      {"cfg_mimic.urdf", Names{"dist_joint"}, "Source joint prox_joint not in target joints"},
      {"cfg_mimic.urdf", Names{}, "Source joint prox_joint not in target joints"},
      {"cfg_mimic_fixed.urdf", std::nullopt, "Mimic joint tip_joint not found"},
      {"cfg_mimic_nosource.urdf", std::nullopt, "Source joint ghost_joint not found"},
      {"cfg_mimic_fixed_source.urdf", std::nullopt, "Source joint mount_joint not found"},
      // Every source is looked up before any mimic joint.
      {"cfg_mimic_order.urdf", std::nullopt, "Source joint ghost_joint not found"},
      // Every mimic joint is looked up before any source among the targets.
      {"cfg_mimic_fixed.urdf", Names{}, "Mimic joint tip_joint not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    RetargetingConfig c = position_on(k.urdf, {"tip"});
    c.target_joint_names = k.targets;
    auto built = RetargetingConfig::build(c);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), k.message);
    // The same configuration then builds, which shows that the message came from the mimic step
    // and not from the URDF or the target names.
    c.ignore_mimic_joint = true;
    EXPECT_TRUE(RetargetingConfig::build(c).has_value());
  }
}

TEST(RetargetingConfigBuild, MessagesOfEarlierStagesPassUnchanged) {
  // Validation comes first: its message wins over the missing URDF.
  RetargetingConfig invalid = position_on("cfg_missing.urdf", {"index_tip"});
  // Two indices for one link name, on top of a URDF that does not exist, so the message shows
  // which check ran first.
  invalid.target_link_human_indices = Indices{1, 2};
  auto r = RetargetingConfig::build(invalid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "position retargeting: target_link_human_indices has 2 entries but target_link_names has 1");

  r = RetargetingConfig::build(position_on("/nonexistent/cfg_hand.urdf", {"index_tip"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "URDF path /nonexistent/cfg_hand.urdf does not exist");

  r = RetargetingConfig::build(position_on("cfg_missing.urdf", {"index_tip"}));
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. Only the first path tried is pinned, and the rest of
  // the list is left open.
  EXPECT_EQ(r.error().rfind("URDF path cfg_missing.urdf does not exist (tried " +
                                kFixtures.native() + "/cfg_missing.urdf, ",
                            0),
            0u)
      << r.error();

  // A malformed URDF, and a directory found in place of a file, get the reader's message;
  // a failed read names the path the search found.
  r = RetargetingConfig::build(position_on("cfg_broken.urdf", {"index_tip"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  // "." resolves to the fixture directory itself, so the search succeeds and the read is what
  // fails.
  r = RetargetingConfig::build(position_on(".", {"index_tip"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to read URDF: " + kFixtures.native() + "/.: Is a directory");

  r = RetargetingConfig::build(position_on("cfg_no_root.urdf", {"a"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No root link found");
}

// Valid configurations of each type on the fixture hand, for a row to change.
RetargetingConfig position_hand() { return position_on("cfg_hand.urdf", {"index_tip"}); }

RetargetingConfig vector_hand() {
  RetargetingConfig c;
  c.type = RetargetingType::Vector;
  c.urdf_path = "cfg_hand.urdf";
  c.urdf_dir = kFixtures;
  c.target_origin_link_names = Names{"palm"};
  c.target_task_link_names = Names{"index_tip"};
  c.target_link_human_indices = Indices{0, 4};
  return c;
}

// Two fingertips are the fewest that are accepted, so a row that takes one away breaks the rule.
RetargetingConfig dexpilot_hand() {
  RetargetingConfig c;
  c.type = RetargetingType::DexPilot;
  c.urdf_path = "cfg_hand.urdf";
  c.urdf_dir = kFixtures;
  c.wrist_link_name = "palm";
  c.finger_tip_link_names = Names{"index_tip", "middle_tip"};
  return c;
}

TEST(RetargetingConfigBuild, BrokenPreconditionsAbort) {
  using Change = void (*)(RetargetingConfig&);
  // The lambdas capture nothing and so convert to plain function pointers. Each row starts from a
  // fresh base configuration, so changes do not carry over.
  struct Case {
    RetargetingConfig (*base)();
    Change change;
    std::string text;  // empty: the base builds
  };
  const Case cases[] = {
      {position_hand, [](RetargetingConfig&) {}, ""},
      {vector_hand, [](RetargetingConfig&) {}, ""},
      {dexpilot_hand, [](RetargetingConfig&) {}, ""},
      {position_hand,
       [](RetargetingConfig& c) {
         c.target_joint_names = Names{"index_j1", "no_such_joint"};
       },
       "Joint no_such_joint not found in robot"},
      {position_hand, [](RetargetingConfig& c) { c.target_link_names = Names{"no_such_link"}; },
       "Link no_such_link not found"},
      {dexpilot_hand, [](RetargetingConfig& c) { c.finger_tip_link_names = Names{"index_tip"}; },
       "DexPilot requires 2-5 fingers"},
      {vector_hand, [](RetargetingConfig& c) { c.target_task_link_names = Names{"nowhere"}; },
       "Link nowhere not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    RetargetingConfig config = k.base();
    k.change(config);
    // Unlike the errors above, these are not returned: the abort arrives here as an AbortError
    // whose text is the message.
    try {
      auto built = RetargetingConfig::build(std::move(config));
      // Reached when build came back normally, which is right only for the rows with empty text.
      EXPECT_TRUE(k.text.empty()) << "no abort";
      EXPECT_TRUE(built.has_value()) << built.error();
    } catch (const AbortError& e) {
      // This also catches an unchanged base that aborts, since its expected text is empty.
      EXPECT_EQ(std::string(e.what()), k.text);
    }
  }
}

TEST(RetargetingConfigBuild, TwoBuildsFromCopiesAreIndependent) {
  const RetargetingConfig config = load("cfg_position.yml");
  auto first = RetargetingConfig::build(config);
  auto second = RetargetingConfig::build(config);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(&first->optimizer(), &second->optimizer());
  const std::vector<double> start = second->last_qpos();
  // Three points of three coordinates each, one per target link.
  const std::vector<double> ref = {0.03, 0.0, 0.13, -0.02, 0.0, 0.13, 0.03, -0.05, 0.05};
  const std::vector<double> a = first->retarget(ref, {});
  EXPECT_NE(first->last_qpos(), start);
  // A frame on the first retargeter must leave the second's stored pose and filter alone; shared
  // state would show up here.
  EXPECT_EQ(second->last_qpos(), start);
  EXPECT_FALSE(second->filter()->initialized());
  // The same frame on the untouched twin gives the same answer.
  EXPECT_EQ(second->retarget(ref, {}), a);
}

// Builds a straight chain: three links give l0, l1, l2 with j1 from l0 to l1 and j2 from l1 to l2.
// There is one joint fewer than links, hence the second loop starts at 1.
std::string chain_urdf(std::size_t links) {
  std::string text = "<robot name=\"chain\">\n";
  for (std::size_t i = 0; i < links; ++i) text += "<link name=\"l" + std::to_string(i) + "\"/>\n";
  for (std::size_t i = 1; i < links; ++i)
    text += "<joint name=\"j" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"l" +
            std::to_string(i - 1) + "\"/><child link=\"l" + std::to_string(i) +
            "\"/><origin xyz=\"0 0 0.01\"/><axis xyz=\"0 1 0\"/><limit lower=\"-1\" "
            "upper=\"1\"/></joint>\n";
  return text + "</robot>\n";
}

TEST(RetargetingConfigBuild, HostileUrdfGetsMessageOrBuilds) {
  TempDir dir;
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE robot [\n<!ENTITY a \"aaaaaaaaaa\">\n";
  // Each entity names the one before it ten times. Entity a is 10 letters and b is 100, so j would
  // expand to 10^10 letters if the reader gave in.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + static_cast<char>(c - 1) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<robot name=\"&j;\"><link name=\"palm\"/></robot>\n";
  dir.write("bomb.urdf", bomb);
  // The explicit length of 8 takes in the literal's closing zero byte, so the file contains a NUL
  // as well.
  dir.write("garbage.urdf", std::string("\x01\x02<<>>\x7f", 8));
  // The byte E9 followed by a quote is not valid UTF-8, which XML assumes when no encoding is
  // declared.
  dir.write("latin1.urdf", "<robot name=\"h\xE9\"><link name=\"palm\"/></robot>");
  dir.write("empty.urdf", "");
  std::string deep = "<robot name=\"deep\"><link name=\"palm\"/>";
  // 100000 open elements would exhaust the stack of a reader that recurses without a bound.
  for (int i = 0; i < 100000; ++i) deep += "<x>";
  for (int i = 0; i < 100000; ++i) deep += "</x>";
  dir.write("deep.urdf", deep + "</robot>");
  for (const char* name : {"bomb.urdf", "garbage.urdf", "latin1.urdf", "empty.urdf"}) {
    SCOPED_TRACE(name);
    RetargetingConfig c = position_on(name, {"palm"});
    c.urdf_dir = dir.path();
    auto built = RetargetingConfig::build(c);
    ASSERT_FALSE(built.has_value());
    EXPECT_FALSE(built.error().empty());
  }
  // Deeply nested unknown elements are either refused or ignored.
  RetargetingConfig d = position_on("deep.urdf", {"palm"});
  d.urdf_dir = dir.path();
  auto deep_built = RetargetingConfig::build(d);
  if (!deep_built) {
    EXPECT_FALSE(deep_built.error().empty());
  } else {
    // If the nested elements are ignored, only the palm link is left, and with no joints there is
    // nothing to optimise.
    EXPECT_EQ(deep_built->optimizer().opt_dof(), 0u);
  }

  // A long chain builds; with no target joints one frame is forward kinematics only.
  dir.write("chain.urdf", chain_urdf(3000));
  // The target is the last of 3000 links, so its position depends on all 2999 joints, each given
  // as a fixed value.
  RetargetingConfig c = position_on("chain.urdf", {"l2999"});
  c.urdf_dir = dir.path();
  c.target_joint_names = Names{};
  auto built = RetargetingConfig::build(c);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(
      built->retarget(std::vector<double>{0.0, 0.0, 0.0}, std::vector<double>(2999, 0.1)).size(),
      2999u);

  // A joint cycle below the root breaks the tree invariant; the build and a frame still end.
  dir.write("cycle.urdf",
            "<robot name=\"cycle\"><link name=\"r\"/><link name=\"a\"/><link name=\"b\"/>"
            "<joint name=\"ra\" type=\"revolute\"><parent link=\"r\"/><child link=\"a\"/><limit "
            "lower=\"-1\" upper=\"1\"/></joint>"
            "<joint name=\"ab\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/><limit "
            "lower=\"-1\" upper=\"1\"/></joint>"
            "<joint name=\"ba\" type=\"revolute\"><parent link=\"b\"/><child link=\"a\"/><limit "
            "lower=\"-1\" upper=\"1\"/></joint>"
            "</robot>");
  // Link r is nobody's child and serves as root, while a is a child of both r and b. Walking up
  // from b goes round a and b, so this would hang in code that follows parents without a stop.
  RetargetingConfig cyc = position_on("cycle.urdf", {"b"});
  cyc.urdf_dir = dir.path();
  auto cycle = RetargetingConfig::build(cyc);
  ASSERT_TRUE(cycle.has_value()) << cycle.error();
  EXPECT_EQ(cycle->retarget(std::vector<double>{0.0, 0.0, 0.1}, {}).size(), 3u);
}

TEST(RetargetingConfigBuild, RealHandsWhenPresent) {
  const fs::path hands = ORVEL_SHARED_HANDS;
  // The real hands are optional, so a machine without the directory skips the test instead of
  // failing it.
  if (!fs::is_directory(hands)) GTEST_SKIP() << "no shared hands";
  int built_any = 0;
  for (const auto& entry : fs::recursive_directory_iterator(hands)) {
    if (entry.path().extension() != ".urdf") continue;
    RetargetingConfig c;
    c.type = RetargetingType::Position;
    c.urdf_path = entry.path().native();
    auto robot = UrdfRobot::from_file(entry.path());
    // Files that cannot be read or that have no links are passed over; all others must build.
    if (!robot || robot->links.empty()) continue;
    // The names differ from hand to hand, so the last link listed serves as a target that is sure
    // to exist.
    c.target_link_names = Names{robot->links.back().name};
    c.target_link_human_indices = Indices{0};
    c.add_dummy_free_joint = true;
    auto built = RetargetingConfig::build(c);
    ASSERT_TRUE(built.has_value()) << entry.path() << ": " << built.error();
    EXPECT_EQ(built->optimizer().dof_joint_names().front(), "dummy_x_translation_joint");
    ++built_any;
  }
  // Guards against a run that passes because the directory held no usable URDF and the loop
  // checked nothing.
  EXPECT_GT(built_any, 0);
}

}  // namespace
}  // namespace orvel
