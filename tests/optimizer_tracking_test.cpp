// Frames whose targets come from forward kinematics of a known joint path are followed
// with the warm start carried; judged in task space at the scale the cost tolerance allows.
// Also the solver frame's handling of crossed bounds, of a failing evaluation and of its
// reused NLopt handle.
#include <gtest/gtest.h>
#include <nlopt.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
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

using Vec3 = std::array<double, 3>;

const std::vector<std::string> kJoints{"a_yaw",    "a_pitch", "b_yaw", "b_pitch",
                                       "b_distal", "t_rot",   "t_flex"};
const std::vector<double> kFixed{0.01};  // t_slide

double distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// A smooth path inside the limits of kJoints.
std::vector<double> path(int frame) {
  const double s = 0.08 * frame;
  return {0.2 * std::sin(s),
          0.7 + 0.5 * std::sin(0.7 * s),
          -0.15 * std::cos(s),
          0.6 + 0.4 * std::cos(0.9 * s),
          0.5 + 0.3 * std::sin(1.3 * s),
          0.4 + 0.3 * std::sin(s),
          0.5 + 0.4 * std::cos(0.6 * s)};
}

// Link positions of a full joint vector (the optimizer fills in the mimic joint).
std::vector<Vec3> positions(Optimizer& optimizer, const std::vector<double>& q,
                            const std::vector<std::string>& links) {
  auto p = optimizer.link_positions(q, links);
  if (!p) throw std::runtime_error(p.error());
  return *p;
}

std::vector<double> full_qpos(const Optimizer& optimizer, const std::vector<double>& x) {
  return make_qpos(optimizer.data().robot().dof(), optimizer.idx_pin2fixed(), kFixed,
                   optimizer.idx_pin2target(), x, optimizer.data().adaptor_or_null());
}

template <typename T>
SeqRetargeting retargeter(std::unique_ptr<T> optimizer) {
  test::install_mimic_adaptor(*optimizer);
  const auto limits = test::variable_limits(*optimizer);
  optimizer->set_joint_limit(limits);
  return SeqRetargeting::create(std::move(optimizer), std::nullopt, limits);
}

// Two goals away from the limit midpoints and from each other, each given for kRepeats
// frames. SLSQP starts every frame with an identity Hessian, so its first step is the
// gradient and it stops once that step changes the cost by less than the tolerance: on a
// hand this small the residual creeps down frame by frame and levels off at millimetres
// (where |gradient|^2 reaches the tolerance), not at the cost-based estimate.
constexpr int kRepeats = 25;
const std::vector<std::vector<double>> kGoals{{0.3, 1.3, -0.3, 1.2, 0.2, 1.0, 0.1},
                                              {-0.2, 0.3, 0.25, 0.3, 1.2, 0.0, 1.1}};

template <typename Residual>
void expect_approached(SeqRetargeting& r, Residual&& residual, double floor) {
  for (const auto& goal : kGoals) {
    std::vector<double> worst(kRepeats);
    for (int frame = 0; frame < kRepeats; ++frame) {
      worst[frame] = residual(r, goal);
      if (frame > 0) {
        EXPECT_LE(worst[frame], worst[frame - 1] + 1e-9) << frame;
      }
    }
    EXPECT_LT(worst.back(), 0.5 * worst.front());
    EXPECT_LT(worst.back(), floor);
    // It stopped on the cost tolerance, not on the evaluation limit or a failure.
    EXPECT_EQ(Access::last_result(r.optimizer()), NLOPT_FTOL_REACHED);
  }
}

TEST(VectorOptimizer, ApproachesVectorsOfKnownJointVectors) {
  const std::vector<std::string> origins{"palm", "palm", "palm", "a_tip"};
  const std::vector<std::string> tasks{"a_tip", "b_tip", "t_tip", "b_tip"};
  const std::vector<std::string> links{"palm", "a_tip", "b_tip", "t_tip"};
  const std::array<int, 4> o{0, 0, 0, 1}, t{1, 2, 3, 2};
  SeqRetargeting r = retargeter(VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, origins, tasks, {},
      test::with(test::kVectorSettings, &VectorSettings::normal_delta, 0.004)));
  auto residual = [&](SeqRetargeting& seq, const std::vector<double>& goal) {
    const auto p = positions(seq.optimizer(), full_qpos(seq.optimizer(), goal), links);
    std::vector<double> ref;
    for (int i = 0; i < 4; ++i) {
      const Vec3 v = sub(p[t[i]], p[o[i]]);
      ref.insert(ref.end(), v.begin(), v.end());
    }
    const auto got = positions(seq.optimizer(), seq.retarget(ref, kFixed), links);
    double worst = 0.0;
    for (int i = 0; i < 4; ++i) {
      worst = std::max(worst, distance(sub(got[t[i]], got[o[i]]), sub(p[t[i]], p[o[i]])));
    }
    return worst;
  };
  expect_approached(r, residual, 3e-3);
}

TEST(PositionOptimizer, ApproachesPositionsOfKnownJointVectors) {
  const std::vector<std::string> links{"a_tip", "b_tip", "t_tip", "b_mid", "t_dist"};
  SeqRetargeting r = retargeter(PositionOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, links, {},
      test::with(test::kPositionSettings, &PositionSettings::normal_delta, 0.004)));
  auto residual = [&](SeqRetargeting& seq, const std::vector<double>& goal) {
    const auto p = positions(seq.optimizer(), full_qpos(seq.optimizer(), goal), links);
    std::vector<double> ref;
    for (const Vec3& v : p) ref.insert(ref.end(), v.begin(), v.end());
    const auto got = positions(seq.optimizer(), seq.retarget(ref, kFixed), links);
    double worst = 0.0;
    for (std::size_t k = 0; k < links.size(); ++k) worst = std::max(worst, distance(got[k], p[k]));
    return worst;
  };
  expect_approached(r, residual, 1.2e-2);
}

TEST(Optimizer, CrossedBoundsHoldOnlyThatVariable) {
  // Variable 0 gets bounds lower 0.3 - 0.001 above upper 0.1 + 0.001: it stays at the upper
  // bound while the others are still optimised.
  const std::vector<std::string> links{"a_tip", "b_tip", "t_tip"};
  auto optimizer = PositionOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints,
                                             links, {}, test::kPositionSettings);
  test::install_mimic_adaptor(*optimizer);
  auto limits = test::variable_limits(*optimizer);
  limits[0] = {0.3, 0.1};
  optimizer->set_joint_limit(limits);
  std::vector<double> goal = path(5);
  goal[0] = 0.1 + 0.001;
  const auto p = positions(*optimizer, full_qpos(*optimizer, goal), links);
  std::vector<double> ref;
  for (const Vec3& v : p) ref.insert(ref.end(), v.begin(), v.end());

  const std::vector<double> x = optimizer->retarget(ref, kFixed, path(3));
  EXPECT_EQ(x[0], 0.1 + 0.001);
  EXPECT_GT(Access::last_result(*optimizer), 0);
  EXPECT_GT(Access::last_evaluations(*optimizer), 1u);
  const auto got = positions(*optimizer, full_qpos(*optimizer, x), links);
  for (std::size_t k = 0; k < links.size(); ++k) EXPECT_LT(distance(got[k], p[k]), 3e-3) << k;
}

TEST(Optimizer, FailingEvaluationIsRethrownAndTheNextFrameRunsAsOnAFreshOptimizer) {
  auto make = [] {
    return VectorOptimizer::create(
        robot_from_file(fixture("opt_hand.urdf")), kJoints,
        std::vector<std::string>{"palm", "palm"}, std::vector<std::string>{"a_tip", "t_tip"}, {},
        test::with(test::kVectorSettings, &VectorSettings::normal_delta, 0.004));
  };
  auto optimizer = make();
  auto fresh = make();
  std::vector<std::uint64_t> targets(optimizer->idx_pin2target().begin(),
                                     optimizer->idx_pin2target().end());
  // An adaptor without mimic joints leaves the frame as it is without one.
  auto no_mimic = [&] {
    return MimicJointKinematicAdaptor::from_indices(targets, {}, {}, {}, {}, {});
  };
  fresh->set_adaptor(no_mimic());
  // A mimic joint past the joint vector makes every evaluation abort.
  optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices(
      targets, {1}, {99}, {1}, std::vector<double>{1.0}, std::vector<double>{0.0}));
  const std::vector<double> ref{0.01, 0.02, 0.1, 0.03, -0.02, 0.08};
  EXPECT_THROW(optimizer->retarget(ref, kFixed, path(2)), AbortError);
  EXPECT_EQ(Access::last_evaluations(*optimizer), 1u);

  optimizer->set_adaptor(no_mimic());
  const std::vector<double> x = optimizer->retarget(ref, kFixed, path(2));
  EXPECT_EQ(x, fresh->retarget(ref, kFixed, path(2)));
  EXPECT_EQ(Access::last_evaluations(*optimizer), Access::last_evaluations(*fresh));
  EXPECT_EQ(Access::last_result(*optimizer), Access::last_result(*fresh));
  EXPECT_GT(Access::last_evaluations(*optimizer), 1u);
}

// Minimises a shifted Rosenbrock valley through the shared solver frame, and can be made
// to fail at a chosen evaluation.
class ValleyOptimizer final : public Optimizer {
 public:
  ValleyOptimizer()
      : Optimizer(OptimizerData::create(robot_from_file(fixture("opt_hand.urdf")),
                                        std::vector<std::string>{"a_yaw", "b_yaw"}),
                  {.max_eval = 500, .ftol_abs = 1e-12}) {}
  std::uint64_t fail_at = 0;  // 0: never
  std::uint64_t evaluations = 0;
  std::vector<double> first_x;  // the point of the first evaluation: the warm start

 private:
  void prepare_targets(std::span<const double>) override {
    evaluations = 0;
    first_x.clear();
  }
  double objective(std::span<const double> x, double* gradient) override {
    if (++evaluations == fail_at) abort_with("stop here");
    if (first_x.empty()) first_x.assign(x.begin(), x.end());
    const double a = 1.0 - x[0], b = x[1] - x[0] * x[0];
    if (gradient != nullptr) {
      gradient[0] = -2.0 * a - 400.0 * x[0] * b;
      gradient[1] = 200.0 * b;
    }
    return a * a + 100.0 * b * b;
  }
};

TEST(Optimizer, WarmStartFromThePreviousValuesClampedToTheBounds) {
  struct Case {
    const char* name;
    std::vector<double> last, start;
  };
  // Bounds [-0.501, 0.501] on both variables.
  const Case cases[] = {
      {"inside", {0.2, -0.3}, {0.2, -0.3}},
      {"outside", {-7.0, 0.9}, {-0.501, 0.501}},
      {"NaN takes the lower bound", {NAN, 0.1}, {-0.501, 0.1}},
      {"too short gives zeros", {0.2}, {0.0, 0.0}},
      {"too long gives zeros", {0.2, 0.3, 0.4}, {0.0, 0.0}},
      {"empty gives zeros", {}, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    ValleyOptimizer valley;
    valley.set_joint_limit(std::vector<JointLimitPair>(2, {-0.5, 0.5}));
    valley.retarget({}, {}, c.last);
    EXPECT_EQ(valley.first_x, c.start) << c.name;
  }
}

TEST(Optimizer, SolverHandleRunsNormallyAfterAStopInsideASolve) {
  const std::vector<double> start{-1.2, 1.0};
  ValleyOptimizer fresh;
  const std::vector<double> expected = fresh.retarget({}, {}, start);
  ASSERT_GT(Access::last_evaluations(fresh), 20u);

  ValleyOptimizer reused;
  for (std::uint64_t fail_at : {1, 7, 15}) {
    reused.fail_at = fail_at;
    try {
      reused.retarget({}, {}, start);
      ADD_FAILURE() << "no abort at evaluation " << fail_at;
    } catch (const AbortError& e) {
      EXPECT_STREQ(e.what(), "stop here");
    }
    EXPECT_EQ(Access::last_evaluations(reused), fail_at);
    reused.fail_at = 0;
    // The forced stop and the evaluation count of the stopped solve do not carry over.
    EXPECT_EQ(reused.retarget({}, {}, start), expected) << fail_at;
    EXPECT_EQ(Access::last_evaluations(reused), Access::last_evaluations(fresh)) << fail_at;
    EXPECT_EQ(Access::last_result(reused), Access::last_result(fresh)) << fail_at;
  }
}

TEST(Optimizer, EvaluationLimitPerType) {
  // A NaN change penalty makes every cost NaN, so each solve runs to its limit.
  const std::vector<std::string> tips{"a_tip", "b_tip", "t_tip"};
  auto robot = [] { return robot_from_file(fixture("opt_hand.urdf")); };
  struct Case {
    std::unique_ptr<Optimizer> optimizer;
    std::uint64_t limit;
  };
  Case cases[] = {
      {VectorOptimizer::create(
           robot(), kJoints, std::vector<std::string>{"palm"}, std::vector<std::string>{"a_tip"},
           {}, test::with(test::kVectorSettings, &VectorSettings::normal_delta, NAN)),
       500},
      {PositionOptimizer::create(
           robot(), kJoints, tips, {},
           test::with(test::kPositionSettings, &PositionSettings::normal_delta, NAN)),
       200},
      {DexPilotOptimizer::create(
           robot(), kJoints, tips, "palm", std::nullopt,
           test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, NAN)),
       500},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.optimizer->retarget(std::vector<double>(18, 0.3), kFixed, path(1)).size(),
              kJoints.size());
    EXPECT_EQ(Access::last_evaluations(*c.optimizer), c.limit);
    EXPECT_EQ(Access::last_result(*c.optimizer), NLOPT_MAXEVAL_REACHED);
  }
}

// Runs the shared solver frame with chosen settings on another optimizer's prepared objective.
class SettingsProbe final : public Optimizer {
 public:
  using Cost = std::function<double(std::span<const double>, double*)>;
  SettingsProbe(const std::vector<JointLimitPair>& limits, SolverSettings settings, Cost cost)
      : Optimizer(OptimizerData::create(robot_from_file(fixture("opt_hand.urdf")), kJoints),
                  settings),
        cost_(std::move(cost)) {
    set_joint_limit(limits);
  }

 private:
  void prepare_targets(std::span<const double>) override {}
  double objective(std::span<const double> x, double* gradient) override {
    return cost_(x, gradient);
  }
  Cost cost_;
};

// Prepares an optimizer's frame and hands out its objective.
SettingsProbe::Cost prepared(Optimizer& optimizer, const std::vector<double>& ref,
                             const std::vector<double>& last) {
  Access::prepare_frame(optimizer, ref, kFixed, last);
  return [&optimizer](std::span<const double> x, double* g) {
    return Access::objective(optimizer, x, g);
  };
}

// Reference values: the vectors between the given links (positions in p) or their positions.
std::vector<double> references(const std::vector<Vec3>& p,
                               const std::vector<std::pair<int, int>>& vectors) {
  std::vector<double> ref;
  for (const auto& [o, t] : vectors) {
    const Vec3 v = o < 0 ? p[t] : sub(p[t], p[o]);
    ref.insert(ref.end(), v.begin(), v.end());
  }
  return ref;
}

TEST(Optimizer, SolverSettingsPerType) {
  const std::vector<std::string> tips{"a_tip", "b_tip", "t_tip"};
  auto robot = [] { return robot_from_file(fixture("opt_hand.urdf")); };
  // Targets of a reachable pose away from the warm start; links palm, a_tip, b_tip, t_tip.
  auto model = PositionOptimizer::create(robot(), kJoints, tips, {}, test::kPositionSettings);
  test::install_mimic_adaptor(*model);
  const auto p = positions(*model, full_qpos(*model, path(18)),
                           std::vector<std::string>{"palm", "a_tip", "b_tip", "t_tip"});
  const std::vector<double> last = path(4);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Optimizer>()> make;
    std::vector<double> ref;
    int max_eval;
    double ftol_abs;
  };
  const Case cases[] = {
      {"vector",
       [&] {
         return VectorOptimizer::create(
             robot(), kJoints, std::vector<std::string>{"palm", "palm"},
             std::vector<std::string>{"a_tip", "t_tip"}, {},
             test::with(test::kVectorSettings, &VectorSettings::normal_delta, 0.004));
       },
       references(p, {{0, 1}, {0, 3}}), 500, 1e-6},
      {"position",
       [&] {
         return PositionOptimizer::create(
             robot(), kJoints, tips, {},
             test::with(test::kPositionSettings, &PositionSettings::normal_delta, 0.004));
       },
       references(p, {{-1, 1}, {-1, 2}, {-1, 3}}), 200, 1e-5},
      {"dexpilot",
       [&] {
         return DexPilotOptimizer::create(
             robot(), kJoints, tips, "palm", std::nullopt,
             test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, 0.004));
       },
       references(p, {{2, 1}, {3, 1}, {3, 2}, {0, 1}, {0, 2}, {0, 3}}), 500, 1e-6},
  };
  for (const Case& c : cases) {
    auto optimizer = c.make();
    auto twin = c.make();
    for (Optimizer* o : {optimizer.get(), twin.get()}) test::install_mimic_adaptor(*o);
    const auto limits = test::variable_limits(*optimizer);
    optimizer->set_joint_limit(limits);
    twin->set_joint_limit(limits);
    const std::vector<double> expected = optimizer->retarget(c.ref, kFixed, last);

    // The twin's objective, prepared the same way, solved with this type's limit and
    // tolerance, gives the same frame.
    const SettingsProbe::Cost cost = prepared(*twin, c.ref, last);
    auto solve_with = [&](double ftol_abs) {
      SettingsProbe probe(limits, {.max_eval = c.max_eval, .ftol_abs = ftol_abs}, cost);
      const std::vector<double> x = probe.retarget({}, {}, last);
      return std::make_tuple(x, Access::last_evaluations(probe), Access::last_result(probe));
    };
    EXPECT_EQ(solve_with(c.ftol_abs),
              std::make_tuple(expected, Access::last_evaluations(*optimizer),
                              Access::last_result(*optimizer)))
        << c.name;
    // This frame tells the neighbouring tolerances apart.
    EXPECT_NE(std::get<0>(solve_with(c.ftol_abs * 10)), expected) << c.name;
    EXPECT_NE(std::get<0>(solve_with(c.ftol_abs / 10)), expected) << c.name;
  }
}

TEST(Optimizer, RegularizerComparesWithThePreviousValuesAsPassed) {
  // Pairs of previous values with the same warm start but different change penalties.
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, std::vector<std::string>{"palm"},
      std::vector<std::string>{"a_tip"}, {},
      test::with(test::kVectorSettings, &VectorSettings::normal_delta, 0.5));
  optimizer->set_joint_limit(std::vector<JointLimitPair>(kJoints.size(), {-0.5, 0.5}));
  const std::vector<double> ref{0.01, 0.02, 0.1};
  std::vector<double> outside(kJoints.size(), 0.1), clamped(kJoints.size(), 0.1);
  outside[0] = 3.0;
  clamped[0] = 0.5 + 0.001;
  const std::pair<std::vector<double>, std::vector<double>> pairs[] = {
      {{0.4}, {}},  // both too short: a zero start, but 0.4 against 0.0 for variable 0
      {outside, clamped},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(optimizer->retarget(ref, kFixed, a), optimizer->retarget(ref, kFixed, b));
  }
}

}  // namespace
}  // namespace orvel
