/*
 * Tests the shared optimizer code from its smallest parts upward: the Huber loss and regularizer,
 * then costs worked out by hand on a one-joint slider, then index lists, bounds, adaptors and
 * failures on a hand model. Cost tests create an optimizer, load targets and previous values with
 * prepare_frame, and then evaluate the objective at a chosen x; that order is required, because
 * the objective reads the prepared frame. Calls to retarget run the whole path including the
 * solver. Failures that abort are caught as AbortError and compared by their text.
 */
#include "optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "abort.hpp"
#include "opt_test_util.hpp"

namespace orvel {
namespace {

using test::Access;
using test::fixture;
using test::robot_from_file;
using test::robot_from_text;

// One prismatic joint along x carries "tip"; "side" sits at (0, 0.5, 0) on a fixed joint.
constexpr const char* kSlider = R"(<robot name="slider">
  <link name="base"/><link name="tip"/><link name="side"/>
  <joint name="slide" type="prismatic">
    <parent link="base"/><child link="tip"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/>
  </joint>
  <joint name="side_mount" type="fixed">
    <parent link="base"/><child link="side"/><origin xyz="0 0.5 0" rpy="0 0 0"/>
  </joint>
</robot>)";

// The single variable moves the tip along x from the base, so the joint value is also the x
// coordinate of the tip.
const std::vector<std::string> kSlide{"slide"};

// Catches AbortError alone; any other exception travels on to the test framework and fails the
// test. If nothing is thrown, the marker text returned cannot equal an expected message.
std::string abort_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AbortError& e) {
    return e.what();
  }
  return "<no abort>";
}

TEST(HuberLoss, BranchesAtAndAroundTheThreshold) {
  struct Case {
    // Up to the threshold the loss is r * r / (2d): 0.125 with d = 0.25 gives 0.03125. Beyond it
    // the loss is |r| - d / 2: 0.5 gives 0.375. These inputs are exact in binary, so the results
    // are compared without a tolerance.
    double r, d, loss, slope;
  };
  const Case cases[] = {
      {0.25, 0.25, 0.125, 1.0},  // |r| = d: quadratic side
      {-0.25, 0.25, 0.125, -1.0}, {0.125, 0.25, 0.03125, 0.5}, {0.5, 0.25, 0.375, 1.0},
      {-0.5, 0.25, 0.375, -1.0},  {0.0, 0.25, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(huber_loss(c.r, c.d), c.loss) << c.r;
    EXPECT_EQ(huber_loss_derivative(c.r, c.d), c.slope) << c.r;
  }
  // Just past d the linear branch, which meets the quadratic one there.
  const double above = std::nextafter(0.25, 1.0);
  EXPECT_EQ(huber_loss(above, 0.25), (0.25 * -0.5) + above);
  EXPECT_EQ(huber_loss_derivative(above, 0.25), 1.0);
  // A zero residual with a zero threshold still takes the quadratic branch and divides 0 by 0.
  EXPECT_TRUE(std::isnan(huber_loss(0.0, 0.0)));
  EXPECT_TRUE(std::isnan(huber_loss_derivative(NAN, 0.25)));
  // A negative threshold puts every residual on the linear side; -0.0 has slope -1.
  EXPECT_EQ(huber_loss_derivative(-0.0, -1.0), -1.0);
}

TEST(Regularizer, ZeroNaNAndShortPreviousValues) {
  // Cost and gradient start at nonzero values because the regularizer adds to both and must not
  // reset them.
  double cost = 1.0;
  std::vector<double> gradient{0.5, 0.5};
  regularizer(0.5, std::vector<double>{1.0, 2.0}, std::vector<double>{0.5}, cost, gradient.data());
  // (0.5 * 0.5) * 0.5 + (0.5 * 2) * 2 = 0.125 + 2; the missing previous value is 0.
  EXPECT_EQ(cost, 1.0 + 0.125 + 2.0);
  // Each slope is 2 * lambda * difference: 2 * 0.5 * 0.5 = 0.5 and 2 * 0.5 * 2 = 2, on top of the
  // initial 0.5.
  EXPECT_EQ(gradient, (std::vector<double>{0.5 + 0.5, 0.5 + 2.0}));

  // A weight of either zero returns before the previous value is used, so the NaN does not reach
  // the cost. The gradient pointer may be null.
  for (double zero : {0.0, -0.0}) {
    double c = 1.0;
    regularizer(zero, std::vector<double>{1.0}, std::vector<double>{NAN}, c, nullptr);
    EXPECT_EQ(c, 1.0);
  }
  double c = 1.0;
  // NaN does not compare equal to zero, so the early return is not taken and the cost becomes NaN
  // even though the values agree.
  regularizer(NAN, std::vector<double>{1.0}, std::vector<double>{1.0}, c, nullptr);
  EXPECT_TRUE(std::isnan(c));
}

TEST(VectorObjective, HandComputedCosts) {
  // The base case: the tip at 0.5 against a target of 0.25, a residual equal to delta.
  struct Case {
    const char* name;
    // A row states just what differs from the base case, where the residual is 0.5 - 0.25 = 0.25
    // and the loss 0.25 * 0.25 / (2 * 0.25) = 0.125. With a single vector, the division by the
    // vector count changes nothing.
    double q = 0.5, human = 0.25, scaling = 1.0, delta = 0.25, lambda = 0.0, last = 0.0;
    double cost = 0.125, slope = 1.0;
  };
  // In the change penalty row the tip is on target, so the cost is 0.5 * 0.25 * 0.25 = 0.03125
  // with slope 2 * 0.5 * 0.25 = 0.25. The last two rows bracket the cut-off for the gradient: a
  // residual must exceed 1e-12, so exactly 1e-12 gives cost but no slope.
  const Case cases[] = {
      {.name = "residual equal to delta"},
      {.name = "residual above delta", .q = 0.75, .cost = 0.375},
      {.name = "residual below delta", .q = 0.375, .cost = 0.03125, .slope = 0.5},
      {.name = "negative residual", .q = -0.25, .cost = 0.375, .slope = -1.0},
      {.name = "scaled human vector", .human = 0.125, .scaling = 2.0},
      {.name = "zero scaling pulls onto the origin", .q = 0.25, .human = 0.7, .scaling = 0.0},
      {.name = "change penalty",
       .human = 0.5,
       .lambda = 0.5,
       .last = 0.25,
       .cost = 0.03125,
       .slope = 0.25},
      {.name = "zero weight ignores a NaN previous value",
       .human = 0.5,
       .last = NAN,
       .cost = 0.0,
       .slope = 0.0},
      {.name = "residual of 1e-12 has no gradient",
       .q = 1e-12,
       .human = 0.0,
       .cost = ((1e-12 * 0.5) * 1e-12) / 0.25,
       .slope = 0.0},
      {.name = "residual of 2e-12 has one",
       .q = 2e-12,
       .human = 0.0,
       .cost = ((2e-12 * 0.5) * 2e-12) / 0.25,
       .slope = (2e-12 * (2e-12 / 0.25)) / 2e-12},
  };
  for (const Case& c : cases) {
    auto optimizer = VectorOptimizer::create(
        robot_from_text(kSlider), kSlide, std::vector<std::string>{"base"},
        std::vector<std::string>{"tip"}, {},
        {.huber_delta = c.delta, .normal_delta = c.lambda, .scaling_factor = c.scaling});
    Access::prepare_frame(*optimizer, std::vector<double>{c.human, 0.0, 0.0}, {},
                          std::vector<double>{c.last});
    // A nonzero start shows that the objective overwrites the gradient, including in the rows
    // where the slope is 0.
    double gradient = 99.0;
    EXPECT_EQ(Access::objective(*optimizer, std::vector<double>{c.q}, &gradient), c.cost) << c.name;
    EXPECT_EQ(gradient, c.slope) << c.name;
    EXPECT_EQ(Access::objective(*optimizer, std::vector<double>{c.q}, nullptr), c.cost) << c.name;
  }
}

TEST(VectorObjective, DividesEachLossByTheNumberOfVectors) {
  // The second vector, base to side, matches its target exactly and costs nothing.
  auto two_vectors = [](double normal_delta) {
    auto optimizer = VectorOptimizer::create(
        robot_from_text(kSlider), kSlide, std::vector<std::string>{"base", "base"},
        std::vector<std::string>{"tip", "side"}, {},
        {.huber_delta = 0.25, .normal_delta = normal_delta, .scaling_factor = 1.0});
    // Two vectors take six values; the trailing pair of 9.0 is ignored and must not change the
    // cost.
    Access::prepare_frame(*optimizer, std::vector<double>{0.25, 0.0, 0.0, 0.0, 0.5, 0.0, 9.0, 9.0},
                          {}, {});
    return optimizer;
  };
  auto optimizer = two_vectors(0.0);
  double gradient = 0.0;
  // The tip is 0.5 past its target, which costs 0.5 - 0.125 = 0.375. Halving for two vectors
  // applies to the slope too, so 1 becomes 0.5.
  EXPECT_EQ(Access::objective(*optimizer, std::vector<double>{0.75}, &gradient), 0.375 / 2.0);
  EXPECT_EQ(gradient, 0.5);
  // NaN normal_delta makes every cost NaN.
  EXPECT_TRUE(std::isnan(Access::objective(*two_vectors(NAN), std::vector<double>{0.75}, nullptr)));
}

TEST(PositionObjective, HandComputedCosts) {
  struct Case {
    // One link has three coordinates, so cost and slope are divided by 3 although y and z
    // contribute nothing. A difference of 0.25 costs 0.125 / 3.
    double q, target, cost, slope;
  };
  // Only x differs; y and z of the tip match their targets.
  const Case cases[] = {
      {0.5, 0.25, 0.125 / 3.0, 1.0 / 3.0},     // difference exactly delta
      {-0.25, 0.25, 0.375 / 3.0, -1.0 / 3.0},  // difference -2 delta
      {0.375, 0.25, 0.03125 / 3.0, 0.5 / 3.0},
  };
  for (const Case& c : cases) {
    auto optimizer =
        PositionOptimizer::create(robot_from_text(kSlider), kSlide, std::vector<std::string>{"tip"},
                                  {}, {.huber_delta = 0.25, .normal_delta = 0.0});
    // The target needs three values; the two 5.0 at the end are ignored.
    Access::prepare_frame(*optimizer, std::vector<double>{c.target, 0.0, 0.0, 5.0, 5.0}, {}, {});
    double gradient = 99.0;
    EXPECT_EQ(Access::objective(*optimizer, std::vector<double>{c.q}, &gradient), c.cost) << c.q;
    EXPECT_EQ(gradient, c.slope) << c.q;
  }
}

TEST(OptimizerData, RepeatedTargetJointsAndFixedPositions) {
  // b_yaw is listed twice, which makes two variables on one joint. Duplicates are kept: there are
  // three variables, and joint index 3 appears twice.
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")),
      std::vector<std::string>{"b_yaw", "a_yaw", "b_yaw"}, std::vector<std::string>{"palm"},
      std::vector<std::string>{"a_tip"}, {}, test::kVectorSettings);
  EXPECT_EQ(optimizer->opt_dof(), 3u);
  EXPECT_EQ(std::vector<std::uint64_t>(optimizer->idx_pin2target().begin(),
                                       optimizer->idx_pin2target().end()),
            (std::vector<std::uint64_t>{3, 0, 3}));
  // Joint 2, a_distal, still counts as fixed because no mimic adaptor has been installed.
  EXPECT_EQ(std::vector<std::uint64_t>(optimizer->idx_pin2fixed().begin(),
                                       optimizer->idx_pin2fixed().end()),
            (std::vector<std::uint64_t>{1, 2, 4, 5, 6, 7, 8}));
  EXPECT_EQ(optimizer->data().lower_bounds(), std::vector<double>(3, -10000.0));
  EXPECT_EQ(optimizer->data().upper_bounds(), std::vector<double>(3, 10000.0));
  // The later of two variables on one joint wins.
  const auto q =
      make_qpos(9, optimizer->idx_pin2fixed(), std::vector<double>{1, 2, 3},
                optimizer->idx_pin2target(), std::vector<double>{0.1, 0.2, 0.3}, nullptr);
  // The three fixed values go to joints 1, 2 and 4; the remaining fixed joints get 0. Joint 3
  // receives 0.1 from the first variable and then 0.3 from the third.
  EXPECT_EQ(q, (std::vector<double>{0.2, 1, 2, 0.3, 3, 0, 0, 0, 0}));

  // One pair for three variables changes the first bound and leaves the others at their defaults.
  // Each limit is widened by 0.001 on both sides.
  optimizer->set_joint_limit(std::vector<JointLimitPair>{{-0.5, 0.5}});
  EXPECT_EQ(optimizer->data().lower_bounds(),
            (std::vector<double>{-0.5 - 0.001, -10000.0, -10000.0}));
  EXPECT_EQ(optimizer->data().upper_bounds(), (std::vector<double>{0.5 + 0.001, 10000.0, 10000.0}));
  // The fourth pair has no variable and is ignored.
  optimizer->set_joint_limit(std::vector<JointLimitPair>{{-10000, 10000}, {0, 1}, {0, 1}, {5, 6}});
  EXPECT_EQ(optimizer->data().lower_bounds(),
            (std::vector<double>{-10000.0 - 0.001, 0.0 - 0.001, 0.0 - 0.001}));
  EXPECT_EQ(optimizer->data().upper_bounds(),
            (std::vector<double>{10000.0 + 0.001, 1.0 + 0.001, 1.0 + 0.001}));
  // The same pairs again give the same bounds: the widening does not accumulate.
  optimizer->set_joint_limit(std::vector<JointLimitPair>{{-10000, 10000}, {0, 1}, {0, 1}});
  EXPECT_EQ(optimizer->data().lower_bounds(),
            (std::vector<double>{-10000.0 - 0.001, 0.0 - 0.001, 0.0 - 0.001}));
  EXPECT_EQ(optimizer->data().upper_bounds(),
            (std::vector<double>{10000.0 + 0.001, 1.0 + 0.001, 1.0 + 0.001}));
}

TEST(OptimizerData, MakeQposWithAnAdaptor) {
  // Four joints, variables at 0 and 2, joint 3 follows joint 2 (x 0.5 + 0.1).
  const auto adaptor = MimicJointKinematicAdaptor::from_indices(
      {0, 2}, {2}, {3}, {1}, std::vector<double>{0.5}, std::vector<double>{0.1});
  const std::vector<std::uint64_t> fixed{1}, target{0, 2};
  // Joint 3 is computed from joint 2 after the variables are written: 0.5 * 0.2 + 0.1 = 0.2. It
  // appears in neither index list.
  EXPECT_EQ(make_qpos(4, fixed, std::vector<double>{0.3}, target, std::vector<double>{0.1, 0.2},
                      &adaptor),
            (std::vector<double>{0.1, 0.3, 0.2, 0.5 * 0.2 + 0.1}));
  // Extra fixed values are ignored, missing ones are 0.
  EXPECT_EQ(make_qpos(4, std::vector<std::uint64_t>{1, 3}, std::vector<double>{7, 8, 9}, target,
                      std::vector<double>{1, 2}, nullptr),
            (std::vector<double>{1, 7, 2, 8}));
  EXPECT_EQ(make_qpos(4, std::vector<std::uint64_t>{1, 3}, std::vector<double>{}, target,
                      std::vector<double>{1, 2}, nullptr),
            (std::vector<double>{1, 0, 2, 0}));
}

TEST(OptimizerData, TargetJacobianPicksAndFoldsColumns) {
  // Four rows, of which the result keeps the first three; the row 13 to 16 must not show up in it.
  Eigen::MatrixXd j(4, 4);
  j << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
  // Output column 0 is input column 2 and output column 1 is input column 0: the order of the
  // variables decides, not that of the joints.
  const std::vector<std::uint64_t> target{2, 0};
  Jacobian expected(3, 2);
  expected << 3, 1, 7, 5, 11, 9;
  EXPECT_EQ(target_jacobian(j, 2, target, nullptr), expected);

  // Joint 3 follows joint 0, which is variable 1, as the fourth argument says. Its column times
  // 0.5 is added to that variable's column. The offset 9.0 drops out, being a constant in the
  // derivative.
  const auto adaptor = MimicJointKinematicAdaptor::from_indices(
      {2, 0}, {0}, {3}, {1}, std::vector<double>{0.5}, std::vector<double>{9.0});
  Jacobian folded(3, 2);
  folded << 3, 1 + 0.5 * 4, 7, 5 + 0.5 * 8, 11, 9 + 0.5 * 12;
  EXPECT_EQ(target_jacobian(j, 2, target, &adaptor), folded);

  // Three rows are required, and two abort.
  EXPECT_EQ(abort_text([&] { target_jacobian(j.topRows(2), 2, target, nullptr); }),
            "Matrix slicing out of bounds.");
  EXPECT_EQ(abort_text([&] { target_jacobian(j, 2, std::vector<std::uint64_t>{4}, nullptr); }),
            "Matrix index out of bounds.");
  // The column index is valid here; the failure comes from two targets meeting a result sized for
  // one variable.
  EXPECT_EQ(abort_text([&] { target_jacobian(j, 1, target, nullptr); }),
            "Matrix index out of bounds.");
}

TEST(Optimizer, SharedQueriesAndAdaptor) {
  auto optimizer = PositionOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), std::vector<std::string>{"a_pitch", "t_rot"},
      std::vector<std::string>{"a_tip"}, {}, test::kPositionSettings);
  EXPECT_EQ(optimizer->dof_joint_names(),
            (std::vector<std::string>{"a_yaw", "a_pitch", "a_distal", "b_yaw", "b_pitch",
                                      "b_distal", "t_slide", "t_rot", "t_flex"}));
  EXPECT_EQ(optimizer->link_names().size(), 14u);
  EXPECT_EQ(optimizer->link_names().front(), "base_link");
  test::install_mimic_adaptor(*optimizer);
  // Joints 1 and 7 are the variables and joint 2 now follows joint 1, so all three are absent from
  // this list.
  EXPECT_EQ(std::vector<std::uint64_t>(optimizer->idx_pin2fixed().begin(),
                                       optimizer->idx_pin2fixed().end()),
            (std::vector<std::uint64_t>{0, 3, 4, 5, 6, 8}));

  std::vector<double> q(9, 0.0);
  q[1] = 0.5;
  // A value the adaptor must overwrite: joint 2 becomes 0.5 * 0.8 + 0.05 = 0.45 whatever it held
  // before.
  q[2] = 7.0;
  optimizer->apply_adaptor_forward(q);
  EXPECT_EQ(q[2], 0.5 * 0.8 + 0.05);

  // The mimic joint's own entry is replaced before forward kinematics.
  std::vector<double> given(9, 0.0);
  given[1] = 0.5;
  given[2] = 1.3;
  // A repeated name gives a repeated result, so output positions match the requested names one to
  // one.
  const auto a = optimizer->link_positions(given, std::vector<std::string>{"a_tip", "a_tip"});
  given[2] = 0.5 * 0.8 + 0.05;
  const auto b = optimizer->link_positions(given, std::vector<std::string>{"a_tip"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0], (*b)[0]);
  EXPECT_EQ((*a)[1], (*b)[0]);

  // The length check applies even when no link is asked for.
  EXPECT_EQ(
      optimizer->link_positions(std::vector<double>(8, 0.0), std::vector<std::string>{}).error(),
      "Expected qpos length 9, got 8");
  // One unknown name fails the whole query; the position of a_tip is not returned on its own.
  EXPECT_EQ(optimizer->link_positions(given, std::vector<std::string>{"a_tip", "nope"}).error(),
            "Link nope not found");
  EXPECT_TRUE(optimizer->link_positions(given, std::vector<std::string>{})->empty());

  // A second adaptor takes the place of the first and removes its own mimic joints from
  // the reduced list; the variables stay as they were.
  const std::vector<std::uint64_t> targets(optimizer->idx_pin2target().begin(),
                                           optimizer->idx_pin2target().end());
  // Joint 5 leaves the reduced list and joint 2 does not come back, although its adaptor has been
  // replaced. Installing an adaptor removes entries and restores none.
  optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices(
      targets, {7}, {5}, {1}, std::vector<double>{2.0}, std::vector<double>{0.0}));
  EXPECT_EQ(std::vector<std::uint64_t>(optimizer->idx_pin2fixed().begin(),
                                       optimizer->idx_pin2fixed().end()),
            (std::vector<std::uint64_t>{0, 3, 4, 6, 8}));
  EXPECT_EQ(optimizer->opt_dof(), 2u);
  EXPECT_EQ(optimizer->data().adaptor()->mimic_indices(), (std::vector<std::uint64_t>{5}));

  // An adaptor with fewer variables than the optimizer is refused when it is installed,
  // and the installed one stays.
  EXPECT_EQ(
      abort_text([&] {
        optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices({1}, {}, {6}, {}, {}, {}));
      }),
      "Matrix index out of bounds.");
  // The failed call must leave both the adaptor and the reduced list untouched, so the check has
  // to come before any change.
  EXPECT_EQ(optimizer->data().adaptor()->mimic_indices(), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(optimizer->idx_pin2fixed().size(), 5u);
}

TEST(OptimizerConstruction, AbortsOnBadNamesLinksFirst) {
  // The names of the base case are all links and joints of the hand but "bogus", so a row
  // that breaks a link name also shows that links are looked up before joints.
  struct Names {
    std::vector<std::string> joints{"a_yaw", "bogus"};
    std::vector<std::string> origins{"palm", "palm"};
    std::vector<std::string> tasks{"a_tip", "b_tip"};  // also the position links, the DexPilot tips
    std::string wrist = "palm";
  };
  enum class Type { kVector, kPosition, kDexPilot };
  struct Case {
    const char* name;
    Type type;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each edits
    // its own copy of the base names.
    void (*change)(Names&);
    const char* text;
  };
  const Case cases[] = {
      {"vector origin before task", Type::kVector,
       [](Names& n) {
         // Both an origin and a task are wrong, and the message names the origin even though it
         // belongs to the later vector: all origins are looked up before the tasks.
         n.origins[1] = "nope";
         n.tasks[0] = "zzz";
       },
       "Link nope not found"},
      {"vector task", Type::kVector, [](Names& n) { n.tasks[1] = "zzz"; }, "Link zzz not found"},
      {"vector joint", Type::kVector, [](Names&) {}, "Joint bogus not found in robot"},
      {"position link", Type::kPosition, [](Names& n) { n.tasks[1] = "zzz"; },
       "Link zzz not found"},
      {"fixed joint is not movable", Type::kPosition, [](Names& n) { n.joints = {"palm_mount"}; },
       "Joint palm_mount not found in robot"},
      {"dexpilot one finger", Type::kDexPilot,
       [](Names& n) {
         // Tip and wrist names are unknown as well, so the expected text shows that the finger
         // count is checked before any link lookup.
         n.tasks = {"x"};
         n.wrist = "y";
       },
       "DexPilot requires 2-5 fingers"},
      {"dexpilot six fingers", Type::kDexPilot,
       [](Names& n) {
         n.tasks.assign(6, "x");
         n.wrist = "y";
       },
       "DexPilot requires 2-5 fingers"},
      {"dexpilot wrist before finger one", Type::kDexPilot,
       [](Names& n) {
         // The wrist comes before finger 1 in the list of computed links, and its bad name is
         // therefore the one reported.
         n.tasks[0] = "bad1";
         n.wrist = "badw";
       },
       "Link badw not found"},
      {"dexpilot joint", Type::kDexPilot, [](Names&) {}, "Joint bogus not found in robot"},
  };
  for (const Case& c : cases) {
    Names n;
    c.change(n);
    auto make = [&] {
      // Creation consumes the robot by move, so a new one is loaded for each case.
      RobotWrapper robot = robot_from_file(fixture("opt_hand.urdf"));
      switch (c.type) {
        case Type::kVector:
          VectorOptimizer::create(std::move(robot), n.joints, n.origins, n.tasks, {},
                                  test::kVectorSettings);
          break;
        case Type::kPosition:
          PositionOptimizer::create(std::move(robot), n.joints, n.tasks, {},
                                    test::kPositionSettings);
          break;
        case Type::kDexPilot:
          DexPilotOptimizer::create(std::move(robot), n.joints, n.tasks, n.wrist, std::nullopt,
                                    test::kDexPilotSettings);
          break;
      }
    };
    EXPECT_EQ(abort_text(make), c.text) << c.name;
  }
}

TEST(VectorOptimizer, ComputedLinksAreDistinctInOrderOfFirstUse) {
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), std::vector<std::string>{"a_yaw"},
      std::vector<std::string>{"palm", "palm", "palm"},
      std::vector<std::string>{"b_tip", "t_tip", "palm"}, {}, test::kVectorSettings);
  const auto& index = optimizer->data().robot().link_index();
  // Six link mentions reduce to three entries. The third vector runs from palm to palm, so its
  // origin and its task both point to entry 0.
  EXPECT_EQ(optimizer->link_indices(),
            (std::vector<std::uint64_t>{index.at("palm"), index.at("b_tip"), index.at("t_tip")}));
  EXPECT_EQ(optimizer->origin_indices(), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(optimizer->task_indices(), (std::vector<std::uint64_t>{1, 2, 0}));
}

TEST(Optimizer, TooFewReferenceValuesAbortBeforeSolving) {
  // Each optimizer takes over its robot, so this builds a separate one per call.
  auto robot = [] { return robot_from_file(fixture("opt_hand.urdf")); };
  const std::vector<std::string> joints{"a_yaw", "a_pitch"};
  std::vector<std::unique_ptr<Optimizer>> optimizers;
  const std::vector<std::string> tips{"a_tip", "b_tip"};
  optimizers.push_back(VectorOptimizer::create(robot(), joints,
                                               std::vector<std::string>{"palm", "palm"}, tips, {},
                                               test::kVectorSettings));  // 6 values
  optimizers.push_back(
      PositionOptimizer::create(robot(), joints, tips, {}, test::kPositionSettings));  // 6 values
  optimizers.push_back(DexPilotOptimizer::create(robot(), joints, tips, "palm", std::nullopt,
                                                 test::kDexPilotSettings));  // 9 values
  // Three values per vector or link. DexPilot with two fingers has one pair and two wrist vectors,
  // hence 9.
  const std::size_t needed[] = {6, 6, 9};
  for (std::size_t i = 0; i < optimizers.size(); ++i) {
    // The reported index equals the number of values given, which is the position of the first
    // missing one. With 5 of 6 values, the message says length 5 and index 5.
    for (std::size_t count : {needed[i] - 1, needed[i] - 2, std::size_t{0}}) {
      const std::vector<double> ref(count, 0.01);
      EXPECT_EQ(abort_text([&] { optimizers[i]->retarget(ref, {}, {}); }),
                "index out of bounds: the len is " + std::to_string(count) + " but the index is " +
                    std::to_string(count))
          << i;
      // Zero evaluations show that the abort happened before the solver called the objective.
      EXPECT_EQ(Access::last_evaluations(*optimizers[i]), 0u);
    }
    // The same optimizer still works after the three aborts, ignores five surplus values and
    // returns one result per variable.
    EXPECT_EQ(optimizers[i]->retarget(std::vector<double>(needed[i] + 5, 0.01), {}, {}).size(), 2u);
  }
}

TEST(Optimizer, ExtraReferenceValuesAreIgnored) {
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), std::vector<std::string>{"a_yaw", "a_pitch"},
      std::vector<std::string>{"palm"}, std::vector<std::string>{"a_tip"}, {},
      test::with(test::kVectorSettings, &VectorSettings::normal_delta, 0.01));
  const std::vector<double> x{0.1, 0.2};
  Access::prepare_frame(*optimizer, std::vector<double>{0.01, 0.02, 0.1}, {}, {});
  const double cost = Access::objective(*optimizer, x, nullptr);
  // The added numbers are large, so reading even one of them as a target would change the cost
  // noticeably.
  Access::prepare_frame(*optimizer, std::vector<double>{0.01, 0.02, 0.1, 5, 6, 7, 8}, {}, {});
  EXPECT_EQ(Access::objective(*optimizer, x, nullptr), cost);
}

TEST(Optimizer, NoVariablesGiveAnEmptyResult) {
  auto optimizer = PositionOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), std::vector<std::string>{},
      std::vector<std::string>{"a_tip"}, {}, test::kPositionSettings);
  // With no variables there is nothing to solve, and retarget must return an empty list instead of
  // failing.
  EXPECT_TRUE(optimizer->retarget(std::vector<double>{0, 0, 0}, {}, {}).empty());
}

}  // namespace
}  // namespace orvel
