// DexPilot's vector layout, projection state, weights and targets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "abort.hpp"
#include "opt_test_util.hpp"
#include "optimizer.hpp"
#include "seq_retarget.hpp"

namespace orvel {
namespace {

using test::Access;
using test::fixture;
using test::robot_from_file;

// Finger order fixes the vector order used below: vectors 0, 1 and 2 are the pairs a-b, a-t and
// b-t, and vectors 3 to 5 run from the palm to a, b and t.
const std::vector<std::string> kThreeTips{"a_tip", "b_tip", "t_tip"};

// Each call builds a new optimizer whose projection flags start out false. Flags carry over from
// frame to frame, so a test that needs independent cases must call this once per case.
std::unique_ptr<DexPilotOptimizer> three_finger(double project_dist = 0.03,
                                                double escape_dist = 0.05, double scaling = 1.0,
                                                double eta2 = 0.03) {
  DexPilotSettings settings = test::kDexPilotSettings;
  settings.normal_delta = 0.004;
  settings.project_dist = project_dist;
  settings.escape_dist = escape_dist;
  settings.eta2 = eta2;
  settings.scaling_factor = scaling;
  return DexPilotOptimizer::create(robot_from_file(fixture("opt_hand.urdf")),
                                   std::vector<std::string>{"a_yaw", "b_yaw", "t_rot"}, kThreeTips,
                                   "palm", std::nullopt, settings);
}

// Reference values of three-finger frames: pair distances along x, y and z; wrist vectors fixed.
std::vector<double> frame(double d12, double d13, double d23) {
  // Each pair vector lies on one axis, so its length is exactly the argument and values such as
  // 0.03 test the thresholds themselves. Six vectors of three values make 18 numbers: nine for the
  // pairs, nine for the wrist.
  return {d12, 0, 0, 0, d13, 0, 0, 0, d23, 0.1, 0, 0.05, 0.08, 0, 0.06, 0.05, -0.03, 0.04};
}

// Five fingers give 10 pairs and 5 wrist vectors, 15 in all; two fingers give 1 pair and 2 wrist
// vectors. The expected lists pin the order, because flags, weights and targets are all addressed
// by vector number.
TEST(DexPilotOptimizer, VectorLayoutForFiveAndTwoFingers) {
  const std::vector<std::string> tips{"thumb_tip", "index_tip", "middle_tip", "ring_tip",
                                      "little_tip"};
  auto five = DexPilotOptimizer::create(robot_from_file(fixture("opt_hand5.urdf")),
                                        std::vector<std::string>{"index_joint_0"}, tips, "wrist",
                                        std::nullopt, test::kDexPilotSettings);
  // Computed links: fingers 2..5, the wrist, finger 1.
  const auto& index = five->data().robot().link_index();
  EXPECT_EQ(five->link_indices(),
            (std::vector<std::uint64_t>{index.at("index_tip"), index.at("middle_tip"),
                                        index.at("ring_tip"), index.at("little_tip"),
                                        index.at("wrist"), index.at("thumb_tip")}));
  // Positions in that list: finger f (1-based) is f - 2 for f >= 2, finger 1 is 5, wrist 4.
  EXPECT_EQ(five->origin_indices(),
            (std::vector<std::uint64_t>{0, 1, 2, 3, 1, 2, 3, 2, 3, 3, 4, 4, 4, 4, 4}));
  EXPECT_EQ(five->task_indices(),
            (std::vector<std::uint64_t>{5, 5, 5, 5, 0, 0, 0, 1, 1, 2, 5, 0, 1, 2, 3}));
  // Each entry names the two first-stage pairs behind one second-stage pair. Entry 0 is (0, 1),
  // pairs (1,2) and (1,3), which together decide pair (2,3); entry 5 is (2, 3), which decides pair
  // (4,5).
  EXPECT_EQ(five->second_stage_i(), (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(five->second_stage_j(), (std::vector<std::uint64_t>{1, 2, 3, 2, 3, 3}));
  EXPECT_EQ(five->projection_lengths(),
            (std::vector<double>{1e-4, 1e-4, 1e-4, 1e-4, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03}));
  EXPECT_EQ(five->projected(), std::vector<bool>(10, false));
  // With all 45 values at 1, each vector has length sqrt(3), far too long to project. A wrist
  // vector weighs as much as there are vectors: 15 here, 3 for the two-finger hand.
  Access::prepare_frame(*five, std::vector<double>(45, 1.0), {}, {});
  for (std::size_t v = 10; v < 15; ++v) EXPECT_EQ(Access::frame_weight(*five, v), 15.0);

  auto two = DexPilotOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), std::vector<std::string>{"a_yaw"},
      std::vector<std::string>{"a_tip", "b_tip"}, "palm", std::nullopt, test::kDexPilotSettings);
  EXPECT_EQ(two->origin_indices(), (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(two->task_indices(), (std::vector<std::uint64_t>{2, 2, 0}));
  // A second-stage pair needs two fingers besides finger 1, so two fingers have none.
  EXPECT_TRUE(two->second_stage_i().empty());
  EXPECT_EQ(two->projection_lengths(), (std::vector<double>{1e-4}));
  Access::prepare_frame(*two, std::vector<double>(9, 1.0), {}, {});
  EXPECT_EQ(Access::frame_weight(*two, 0), 1.0);
  EXPECT_EQ(Access::frame_weight(*two, 1), 3.0);
  EXPECT_EQ(Access::frame_weight(*two, 2), 3.0);
}

TEST(DexPilotOptimizer, FirstStageHysteresisOverFrames) {
  struct Step {
    double d12;
    bool projected;
  };
  // project_dist 0.03, escape_dist 0.05; the ends of both tests are exclusive.
  const Step steps[] = {{0.04, false}, {0.03, false},     {0.02, true},  {0.04, true},
                        {0.05, true},  {0.06, false},     {0.04, false}, {0.0299, true},
                        {NAN, true},   {0.0500001, false}};
  // One optimizer serves all rows, so their order matters. The distance 0.04 gives false when
  // reached from above and true after 0.02. NaN fails both comparisons and therefore keeps the
  // flag left by 0.0299.
  auto optimizer = three_finger();
  for (const Step& s : steps) {
    Access::prepare_frame(*optimizer, frame(s.d12, 0.1, 0.1), {}, {});
    EXPECT_EQ(optimizer->projected()[0], s.projected) << s.d12;
    EXPECT_FALSE(optimizer->projected()[1]) << s.d12;
  }
}

TEST(DexPilotOptimizer, ProjectDistAboveEscapeDistEndsUnprojected) {
  auto optimizer = three_finger(0.06, 0.04);
  // The setting test (below 0.06) runs before the clearing test (above 0.04), so 0.05 ends
  // cleared; the opposite order would leave it set. The second pair, at 0.03, passes the first
  // test and not the second.
  Access::prepare_frame(*optimizer, frame(0.05, 0.03, 0.1), {}, {});
  EXPECT_FALSE(optimizer->projected()[0]);  // set, then cleared in the same frame
  EXPECT_TRUE(optimizer->projected()[1]);
}

TEST(DexPilotOptimizer, SecondStageNeedsBothFirstStagePairsAndTheFixedBound) {
  struct Case {
    double d12, d13, d23;
    bool expected;
  };
  // The bound is 0.03 inclusive whatever project_dist (0.045 here) and eta2 (0.02) are.
  const Case cases[] = {
      {0.01, 0.01, 0.03, true},  {0.01, 0.01, 0.0300001, false}, {0.01, 0.01, 0.04, false},
      {0.01, 0.046, 0.0, false}, {0.046, 0.01, 0.0, false},      {0.01, 0.01, NAN, false},
  };
  // Each row needs a new optimizer: 0.046 lies between project_dist and escape_dist, so a flag
  // left set by an earlier row would stay set and change the result.
  for (const Case& c : cases) {
    auto optimizer = three_finger(0.045, 0.05, 1.0, 0.02);
    Access::prepare_frame(*optimizer, frame(c.d12, c.d13, c.d23), {}, {});
    EXPECT_EQ(optimizer->projected()[2], c.expected) << c.d12 << " " << c.d13 << " " << c.d23;
  }
  // Recomputed every frame: it does not latch.
  auto optimizer = three_finger();
  Access::prepare_frame(*optimizer, frame(0.01, 0.01, 0.01), {}, {});
  EXPECT_TRUE(optimizer->projected()[2]);
  // 0.035 is below escape_dist, so a first-stage pair would stay projected here. The second-stage
  // flag drops because 0.035 exceeds 0.03.
  Access::prepare_frame(*optimizer, frame(0.01, 0.01, 0.035), {}, {});
  EXPECT_FALSE(optimizer->projected()[2]);
}

TEST(DexPilotOptimizer, WeightsAndTargets) {
  auto optimizer = three_finger(0.03, 0.05, 2.0);
  Access::prepare_frame(*optimizer, frame(0.01, 0.02, 0.03), {}, {});
  ASSERT_EQ(optimizer->projected(), (std::vector<bool>{true, true, true}));
  // Projected first-stage pairs weigh 200, projected second-stage pairs 400, and wrist vectors the
  // vector count, 6.
  const double weights[] = {200, 200, 400, 6, 6, 6};
  for (std::size_t v = 0; v < 6; ++v)
    EXPECT_EQ(Access::frame_weight(*optimizer, v), weights[v]) << v;
  // Projected targets ignore the scaling factor.
  EXPECT_EQ(Access::frame_target(*optimizer, 0),
            (std::array<double, 3>{0.01 / (0.01 + 1e-6) * 1e-4, 0, 0}));
  EXPECT_EQ(Access::frame_target(*optimizer, 1),
            (std::array<double, 3>{0, 0.02 / (0.02 + 1e-6) * 1e-4, 0}));
  EXPECT_EQ(Access::frame_target(*optimizer, 2),
            (std::array<double, 3>{0, 0, 0.03 / (0.03 + 1e-6) * 0.03}));
  // Wrist targets are the reference times the scaling factor 2: (0.1, 0, 0.05) becomes (0.2, 0,
  // 0.1).
  EXPECT_EQ(Access::frame_target(*optimizer, 3), (std::array<double, 3>{0.2, 0, 0.1}));
  EXPECT_EQ(Access::frame_target(*optimizer, 5), (std::array<double, 3>{0.1, -0.06, 0.08}));

  // Unprojected pairs weigh 1 and are scaled; a projected zero vector has a zero target.
  Access::prepare_frame(*optimizer, frame(0.0, 0.2, 0.2), {}, {});
  EXPECT_EQ(optimizer->projected(), (std::vector<bool>{true, false, false}));
  // The 1e-6 added to the length keeps this from being 0 / 0: the direction becomes 0 / 1e-6, so
  // the target is zero and not NaN.
  EXPECT_EQ(Access::frame_target(*optimizer, 0), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(Access::frame_weight(*optimizer, 1), 1.0);
  EXPECT_EQ(Access::frame_target(*optimizer, 1), (std::array<double, 3>{0, 0.4, 0}));
}

TEST(DexPilotOptimizer, ShortFrameLeavesTheFlags) {
  auto optimizer = three_finger();
  Access::prepare_frame(*optimizer, frame(0.01, 0.01, 0.01), {}, {});
  std::vector<double> ref = frame(0.2, 0.2, 0.2);
  // Seventeen of 18 values remain. Distances of 0.2 would clear all three flags, so unchanged
  // flags show that the length is checked before any projection state is touched.
  ref.pop_back();
  EXPECT_THROW(optimizer->retarget(ref, {}, {}), AbortError);
  EXPECT_EQ(optimizer->projected(), (std::vector<bool>{true, true, true}));
}

TEST(DexPilotOptimizer, ProjectionSurvivesReset) {
  auto optimizer = three_finger();
  // The raw pointer is taken before the move below. Moving a unique_ptr hands over ownership
  // without relocating the object, so the pointer stays usable while the new owner lives.
  auto* dexpilot = optimizer.get();
  const auto limits = test::variable_limits(*optimizer);
  optimizer->set_joint_limit(limits);
  SeqRetargeting retargeting = SeqRetargeting::create(std::move(optimizer), std::nullopt, limits);
  retargeting.retarget(frame(0.02, 0.1, 0.1), {});
  ASSERT_TRUE(dexpilot->projected()[0]);
  retargeting.reset();
  // 0.045 lies between the two distances, so the flag can be true only if it was kept from before
  // the reset; 0.055 then clears it.
  retargeting.retarget(frame(0.045, 0.1, 0.1), {});
  EXPECT_TRUE(dexpilot->projected()[0]);
  retargeting.retarget(frame(0.055, 0.1, 0.1), {});
  EXPECT_FALSE(dexpilot->projected()[0]);
}

TEST(DexPilotOptimizer, CostWithoutProjectionWeighsWristTermsByTheVectorCount) {
  // Same vectors and targets as a vector optimizer; pair terms equal, wrist terms times V.
  const std::vector<std::string> joints{"a_yaw", "a_pitch", "b_pitch", "t_rot"};
  auto dexpilot =
      DexPilotOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), joints, kThreeTips,
                                "palm", std::nullopt, test::kDexPilotSettings);
  // The pair distances 0.1, 0.12 and 0.09 all exceed escape_dist, so no pair projects and the pair
  // terms keep weight 1.
  const std::vector<double> ref = frame(0.1, 0.12, 0.09);
  Access::prepare_frame(*dexpilot, ref, {}, {});
  const std::vector<double> x{0.1, 0.4, 0.3, 0.2};
  // Evaluates three of the six vectors with a separate VectorOptimizer at the same x. The Huber
  // threshold is set to 0.03 to match DexPilot's, otherwise the two costs would not be comparable.
  auto vector_cost = [&](std::vector<std::string> origins, std::vector<std::string> tasks,
                         std::vector<double> targets) {
    auto v = VectorOptimizer::create(
        robot_from_file(fixture("opt_hand.urdf")), joints, origins, tasks, {},
        test::with(test::kVectorSettings, &VectorSettings::huber_delta, 0.03));
    Access::prepare_frame(*v, targets, {}, {});
    return Access::objective(*v, x, nullptr);
  };
  const double pairs = vector_cost({"b_tip", "t_tip", "t_tip"}, {"a_tip", "a_tip", "b_tip"},
                                   std::vector<double>(ref.begin(), ref.begin() + 9));
  const double wrist = vector_cost({"palm", "palm", "palm"}, kThreeTips,
                                   std::vector<double>(ref.begin() + 9, ref.end()));
  // Each vector optimizer divides by 3, DexPilot by 6.
  EXPECT_NEAR(Access::objective(*dexpilot, x, nullptr), pairs * 3 / 6 + wrist * 3 * 6 / 6, 1e-12);
}

}  // namespace
}  // namespace orvel
