/*
 * Exercises SeqRetargeting frame by frame: warm start, clamping, the optimizer call, assembly of
 * the nine-joint vector, and filtering. Most tests replace the solve with an optimizer that logs
 * its inputs and returns a preset answer, so expected values are exact and compared with plain
 * equality. The last test runs a real VectorOptimizer to see what an abort leaves behind. State
 * carries over between calls on one retargeter, so the order of the calls inside a test is part of
 * what it checks.
 */
#include "seq_retarget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "abort.hpp"
#include "opt_test_util.hpp"

namespace orvel {
namespace {

using test::fixture;
using test::robot_from_file;

// Records what the retargeter hands over and answers with preset values, without a solve.
class RecordingOptimizer final : public Optimizer {
 public:
  explicit RecordingOptimizer(OptimizerData d)
      : Optimizer(std::move(d), {.max_eval = 1, .ftol_abs = 0.0}) {}
  // Copies the spans, so the records outlive the caller's buffers. The answer is returned by copy
  // and stays set, so later frames repeat it until a test assigns a new one.
  std::vector<double> retarget(std::span<const double> ref_value,
                               std::span<const double> fixed_qpos,
                               std::span<const double> last_qpos) override {
    seen_ref.assign(ref_value.begin(), ref_value.end());
    seen_fixed.assign(fixed_qpos.begin(), fixed_qpos.end());
    seen_last.assign(last_qpos.begin(), last_qpos.end());
    return answer;
  }
  std::vector<double> seen_ref, seen_fixed, seen_last, answer;

 private:
  void prepare_targets(std::span<const double>) override {}
  double objective(std::span<const double>, double*) override { return 0.0; }
};

// opt_hand: model order a_yaw 0, a_pitch 1, a_distal 2 (mimic of a_pitch: 0.8 q + 0.05),
// b_yaw 3, b_pitch 4, b_distal 5, t_slide 6, t_rot 7, t_flex 8.
const std::vector<std::string> kJoints{"b_pitch", "a_pitch", "t_rot"};  // positions 4, 1, 7
// One pair per entry of kJoints, in that order rather than model order. The midpoints are 0.75,
// 0.5 and 0.5.
const std::vector<JointLimitPair> kLimits{{-0.25, 1.75}, {-0.5, 1.5}, {0.0, 1.0}};

struct Fixture {
  SeqRetargeting retargeting;
  // Non-owning: the retargeter holds the optimizer, so this pointer must not be used after it is
  // gone.
  RecordingOptimizer* optimizer;
};

Fixture make(std::optional<LPFilter> filter = std::nullopt,
             std::vector<JointLimitPair> limits = kLimits) {
  auto optimizer = std::make_unique<RecordingOptimizer>(
      OptimizerData::create(robot_from_file(fixture("opt_hand.urdf")), kJoints));
  test::install_mimic_adaptor(*optimizer);
  // Taken before the move below, which leaves the unique_ptr null.
  RecordingOptimizer* raw = optimizer.get();
  return {SeqRetargeting::create(std::move(optimizer), std::move(filter), std::move(limits)), raw};
}

TEST(SeqRetargeting, StartsAtLimitMidpoints) {
  Fixture f = make();
  EXPECT_EQ(f.retargeting.last_qpos(), (std::vector<double>{0.75, 0.5, 0.5}));
  // Fixed joints 0, mimic joint from its source.
  EXPECT_EQ(f.retargeting.get_qpos(std::nullopt),
            (std::vector<double>{0, 0.5, 0.5 * 0.8 + 0.05, 0, 0.75, 0, 0, 0.5, 0}));
  EXPECT_EQ(f.retargeting.get_qpos(std::vector<double>{}), f.retargeting.get_qpos(std::nullopt));

  // Symmetric limits put the midpoint at 0. Setting 0.3 first makes the reset visible, since the
  // start value is 0 as well.
  Fixture unlimited = make(std::nullopt, std::vector<JointLimitPair>(3, {-10000, 10000}));
  EXPECT_EQ(unlimited.retargeting.last_qpos(), std::vector<double>(3, 0.0));
  unlimited.retargeting.set_qpos(std::vector<double>(9, 0.3));
  unlimited.retargeting.reset();
  EXPECT_EQ(unlimited.retargeting.last_qpos(), std::vector<double>(3, 0.0));
}

TEST(SeqRetargeting, ClampsTheWarmStartWithNaNToTheLowerLimit) {
  Fixture f = make();
  f.optimizer->answer = {0.1, 0.2, 0.3};
  // Model positions 4, 1, 7 take 2.0 (above), NaN and -3 (below).
  std::vector<double> robot_qpos(9, 0.0);
  robot_qpos[4] = 2.0;
  // NaN compares false with both limits, so a plain std::clamp would let it through to the
  // optimizer.
  robot_qpos[1] = NAN;
  robot_qpos[7] = -3.0;
  f.retargeting.set_qpos(robot_qpos);
  f.retargeting.retarget(std::vector<double>{1, 2, 3}, std::vector<double>{});
  EXPECT_EQ(f.optimizer->seen_last, (std::vector<double>{1.75, -0.5, 0.0}));
  EXPECT_EQ(f.optimizer->seen_ref, (std::vector<double>{1, 2, 3}));

  // A short vector changes only the variables whose position lies inside it.
  f.retargeting.set_qpos(std::vector<double>{9, 0.25, 9, 9});
  // The frame left the answer {0.1, 0.2, 0.3} as warm start. Four values reach positions 0 to 3,
  // so only a_pitch at 1 changes, while 4 and 7 keep theirs.
  EXPECT_EQ(f.retargeting.last_qpos(), (std::vector<double>{0.1, 0.25, 0.3}));
}

TEST(SeqRetargeting, AssemblesFixedOptimisedAndMimicJoints) {
  Fixture f = make();
  // Beyond the limits: the warm start keeps it unclamped; the next frame clamps it.
  f.optimizer->answer = {1.9, 0.5, 0.25};
  // Fixed positions after the adaptor: 0, 3, 5, 6, 8; the extra value is ignored.
  const std::vector<double> fixed{10, 13, 15, 16, 18, 99};
  EXPECT_EQ(f.retargeting.retarget(std::vector<double>{}, fixed),
            (std::vector<double>{10, 0.5, 0.5 * 0.8 + 0.05, 13, 1.9, 15, 16, 0.25, 18}));
  EXPECT_EQ(f.optimizer->seen_fixed, fixed);
  EXPECT_EQ(f.retargeting.last_qpos(), (std::vector<double>{1.9, 0.5, 0.25}));

  // A short fixed vector fills position 0 only; the other fixed joints fall back to 0.
  EXPECT_EQ(f.retargeting.retarget(std::vector<double>{}, std::vector<double>{10}),
            (std::vector<double>{10, 0.5, 0.5 * 0.8 + 0.05, 0, 1.9, 0, 0, 0.25, 0}));
  EXPECT_EQ(f.optimizer->seen_last, (std::vector<double>{1.75, 0.5, 0.25}));
}

TEST(SeqRetargeting, FilterBlendsFramesAndSurvivesReset) {
  Fixture f = make(LPFilter(0.5));
  f.optimizer->answer = {0.0, 0.0, 0.0};
  const std::vector<double> first = f.retargeting.retarget({}, {});
  EXPECT_EQ(first, (std::vector<double>{0, 0, 0.05, 0, 0, 0, 0, 0, 0}));

  f.optimizer->answer = {1.0, 0.5, 0.25};
  const std::vector<double> second = f.retargeting.retarget({}, {});
  const std::vector<double> unfiltered{0, 0.5, 0.5 * 0.8 + 0.05, 0, 1.0, 0, 0, 0.25, 0};
  for (std::size_t i = 0; i < 9; ++i) {
    // Same order of operations as the filter, as equality is exact. For b_pitch: (1.0 - 0) * 0.5 +
    // 0 = 0.5, and the third frame gives 0.75.
    EXPECT_EQ(second[i], (unfiltered[i] - first[i]) * 0.5 + first[i]) << i;
  }
  // get_qpos gives the frame's unfiltered vector.
  EXPECT_EQ(f.retargeting.get_qpos(std::vector<double>{}), unfiltered);

  f.retargeting.reset();
  EXPECT_EQ(f.retargeting.last_qpos(), (std::vector<double>{0.75, 0.5, 0.5}));
  // Had reset cleared the filter, this frame would come out unfiltered, as the first one did.
  const std::vector<double> third = f.retargeting.retarget({}, {});
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(third[i], (unfiltered[i] - second[i]) * 0.5 + second[i]) << i;
  }
}

TEST(SeqRetargeting, AlphaZeroRepeatsTheFirstFrame) {
  Fixture f = make(LPFilter(0.0));
  f.optimizer->answer = {0.3, 0.2, 0.1};
  const std::vector<double> first = f.retargeting.retarget({}, {});
  f.optimizer->answer = {1.0, 1.0, 1.0};
  EXPECT_EQ(f.retargeting.retarget({}, {}), first);
  // The warm start follows the optimizer's answer, not the frozen filter output.
  EXPECT_EQ(f.retargeting.last_qpos(), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(SeqRetargeting, AbortInTheOptimizerKeepsWarmStartAndFilter) {
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, std::vector<std::string>{"palm"},
      std::vector<std::string>{"a_tip"}, {},
      {.huber_delta = 0.02, .normal_delta = 0.004, .scaling_factor = 1.0});
  test::install_mimic_adaptor(*optimizer);
  optimizer->set_joint_limit(kLimits);
  SeqRetargeting r = SeqRetargeting::create(std::move(optimizer), LPFilter(0.5), kLimits);
  const std::vector<double> out = r.retarget(std::vector<double>{0.0, 0.02, 0.12}, {});
  const std::vector<double> warm = r.last_qpos();
  const std::vector<double> state = *r.filter()->state();
  // One palm to a_tip vector needs three reference values; two make the optimizer abort.
  EXPECT_THROW(r.retarget(std::vector<double>{0.0, 0.02}, {}), AbortError);
  EXPECT_EQ(r.last_qpos(), warm);
  EXPECT_EQ(*r.filter()->state(), state);
  // A first frame passes the filter unchanged, so its output is also the stored state.
  EXPECT_EQ(out, state);
}

}  // namespace
}  // namespace orvel
