// Frames whose targets come from forward kinematics of a known joint path are followed
// with the warm start carried; judged in task space at the scale the stopping rule allows.
// Also the solver frame's handling of crossed bounds and of a failing evaluation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "abort.hpp"
#include "opt_test_util.hpp"
#include "optimizer.hpp"
#include "seq_retarget.hpp"

namespace orvel {
namespace {

using test::fixture;
using test::robot_from_file;

using Vec3 = std::array<double, 3>;

const std::vector<std::string> kJoints{"a_yaw", "a_pitch", "b_yaw", "b_pitch",
                                       "b_distal", "t_rot", "t_flex"};
const std::vector<double> kFixed{0.01};  // t_slide

double distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// A smooth path inside the limits of kJoints.
std::vector<double> path(int frame) {
  const double s = 0.08 * frame;
  return {0.2 * std::sin(s),        0.7 + 0.5 * std::sin(0.7 * s), -0.15 * std::cos(s),
          0.6 + 0.4 * std::cos(0.9 * s), 0.5 + 0.3 * std::sin(1.3 * s), 0.4 + 0.3 * std::sin(s),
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
  return make_qpos(optimizer.data.robot.dof(), optimizer.idx_pin2fixed(), kFixed,
                   optimizer.idx_pin2target(), x,
                   optimizer.data.adaptor ? &*optimizer.data.adaptor : nullptr);
}

template <typename T>
SeqRetargeting retargeter(std::unique_ptr<T> optimizer) {
  test::install_mimic_adaptor(*optimizer);
  const auto limits = test::variable_limits(*optimizer);
  optimizer->set_joint_limit(limits);
  return SeqRetargeting::create(std::move(optimizer), std::nullopt, limits);
}

TEST(VectorOptimizer, TracksVectorsOfAKnownJointPath) {
  const std::vector<std::string> origins{"palm", "palm", "palm", "a_tip"};
  const std::vector<std::string> tasks{"a_tip", "b_tip", "t_tip", "b_tip"};
  const std::vector<std::string> links{"palm", "a_tip", "b_tip", "t_tip"};
  const std::array<int, 4> o{0, 0, 0, 1}, t{1, 2, 3, 2};
  SeqRetargeting r = retargeter(VectorOptimizer::create(robot_from_file(fixture("opt_hand.urdf")),
                                                        kJoints, origins, tasks, {}, 0.02, 0.004,
                                                        1.0));
  double worst = 0.0;
  for (int frame = 0; frame < 40; ++frame) {
    const auto p = positions(*r.optimizer, full_qpos(*r.optimizer, path(frame)), links);
    std::vector<double> ref;
    for (int i = 0; i < 4; ++i) {
      const Vec3 v = sub(p[t[i]], p[o[i]]);
      ref.insert(ref.end(), v.begin(), v.end());
    }
    const std::vector<double> q = r.retarget(ref, kFixed);
    const auto got = positions(*r.optimizer, q, links);
    if (frame < 3) continue;  // the first frames start from the limit midpoints
    for (int i = 0; i < 4; ++i) {
      worst = std::max(worst, distance(sub(got[t[i]], got[o[i]]), sub(p[t[i]], p[o[i]])));
    }
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(PositionOptimizer, TracksPositionsOfAKnownJointPath) {
  const std::vector<std::string> links{"a_tip", "b_tip", "t_tip", "b_mid", "t_dist"};
  SeqRetargeting r = retargeter(PositionOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, links, {}, 0.02, 0.004));
  double worst = 0.0;
  for (int frame = 0; frame < 40; ++frame) {
    const auto p = positions(*r.optimizer, full_qpos(*r.optimizer, path(frame)), links);
    std::vector<double> ref;
    for (const Vec3& v : p) ref.insert(ref.end(), v.begin(), v.end());
    const auto got = positions(*r.optimizer, r.retarget(ref, kFixed), links);
    if (frame < 3) continue;
    for (std::size_t k = 0; k < links.size(); ++k) worst = std::max(worst, distance(got[k], p[k]));
  }
  EXPECT_LT(worst, 3e-3);
}

TEST(Optimizer, CrossedBoundsHoldOnlyThatVariable) {
  // Variable 0 gets bounds lower 0.3 - 0.001 above upper 0.1 + 0.001: it stays at the upper
  // bound while the others are still optimised.
  const std::vector<std::string> links{"a_tip", "b_tip", "t_tip"};
  auto optimizer = PositionOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints,
                                             links, {}, 0.02, 0.0);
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
  EXPECT_GT(optimizer->last_result(), 0);
  EXPECT_GT(optimizer->last_evaluations(), 1u);
  const auto got = positions(*optimizer, full_qpos(*optimizer, x), links);
  for (std::size_t k = 0; k < links.size(); ++k) EXPECT_LT(distance(got[k], p[k]), 3e-3) << k;
}

TEST(Optimizer, FailingEvaluationIsRethrownAfterTheSolver) {
  auto optimizer = VectorOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints,
                                           std::vector<std::string>{"palm"},
                                           std::vector<std::string>{"a_tip"}, {}, 0.02, 0.0, 1.0);
  // A mimic joint past the joint vector makes every evaluation abort.
  std::vector<std::uint64_t> targets(optimizer->idx_pin2target().begin(),
                                     optimizer->idx_pin2target().end());
  optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices(
      targets, {1}, {99}, {1}, std::vector<double>{1.0}, std::vector<double>{0.0}));
  const std::vector<double> ref{0.01, 0.02, 0.1};
  EXPECT_THROW(optimizer->retarget(ref, kFixed, {}), AbortError);
  EXPECT_EQ(optimizer->last_evaluations(), 1u);

  optimizer->data.adaptor.reset();
  EXPECT_EQ(optimizer->retarget(ref, kFixed, {}).size(), kJoints.size());
  EXPECT_GT(optimizer->last_evaluations(), 0u);
}

}  // namespace
}  // namespace orvel
