// Each cost against a value computed from link positions, and each gradient against
// central finite differences of the cost, on a hand with a fixed palm mount, a joint
// held fixed, a mimic joint (never an optimised variable) and shared links.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "opt_test_util.hpp"
#include "optimizer.hpp"

namespace orvel {
namespace {

using test::Access;
using test::fixture;
using test::install_mimic_adaptor;
using test::robot_from_file;

// This order differs from the joint order of the model, so variable j is generally not joint j,
// and values and Jacobian columns have to go through idx_pin2target.
const std::vector<std::string> kJoints{"t_flex", "a_pitch",  "a_yaw", "b_pitch",
                                       "b_yaw",  "b_distal", "t_rot"};
// One value is enough once the mimic adaptor is installed, because that takes a_distal out of the
// list of fixed joints.
const std::vector<double> kFixed{0.012};  // t_slide; a_distal follows a_pitch
// Huber threshold of the vector and position optimizers here. The DexPilot tests use 0.03 instead.
constexpr double kDelta = 0.02;

using Vec3 = std::array<double, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Random points inside the joint limits, away from their ends.
std::vector<std::vector<double>> random_points(const Optimizer& optimizer, int count) {
  // The constant seed makes each run visit the same points, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::vector<std::vector<double>> points;
  const auto limits = test::variable_limits(optimizer);
  for (int p = 0; p < count; ++p) {
    std::vector<double> x;
    for (const auto& limit : limits) {
      // Each limit range must be wider than 0.1, or the lower bound would pass the upper one. The
      // margin also keeps the 1e-6 steps of the finite differences inside the limits.
      std::uniform_real_distribution<double> dist(limit[0] + 0.05, limit[1] - 0.05);
      x.push_back(dist(rng));
    }
    points.push_back(x);
  }
  return points;
}

// World positions of the links for the optimised values x (fixed values and mimic applied).
std::vector<Vec3> positions_at(Optimizer& optimizer, const std::vector<double>& x,
                               const std::vector<std::string>& links) {
  const auto* adaptor = optimizer.data().adaptor_or_null();
  // Variables, fixed values and mimic joints are merged into one full joint vector first. The
  // adaptor may be null, in which case no mimic joint is computed.
  const std::vector<double> q = make_qpos(optimizer.data().robot().dof(), optimizer.idx_pin2fixed(),
                                          kFixed, optimizer.idx_pin2target(), x, adaptor);
  auto positions = optimizer.link_positions(q, links);
  // An unknown link or a wrong vector length comes back as an error value; throwing turns it into
  // a test failure instead of a read from an empty result.
  if (!positions) throw std::runtime_error(positions.error());
  return *positions;
}

// Residual offsets alternating inside and outside the Huber threshold.
Vec3 offset(std::size_t i, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Vec3 direction{normal(rng), normal(rng), normal(rng)};
  // Even i gives a length of 0.4 * 0.02 = 0.008 and odd i gives 2.5 * 0.02 = 0.05. These fall on
  // either side of 0.02 and also of DexPilot's 0.03, well away from the threshold and from zero,
  // where the gradient is treated specially.
  const double length = (i % 2 == 0 ? 0.4 : 2.5) * kDelta / norm(direction);
  return {direction[0] * length, direction[1] * length, direction[2] * length};
}

// Checks a gradient one variable at a time: it shifts x[j] by h both ways, divides the change in
// cost by 2h and compares. The objective must accept a null gradient pointer, since the shifted
// evaluations ask for the cost alone.
template <typename Objective>
void expect_gradient_matches_differences(Objective&& objective, const std::vector<double>& x0) {
  // The filler 123 has to be overwritten. An objective that added to the buffer without clearing
  // it would miss the numeric value by about 123.
  std::vector<double> gradient(x0.size(), 123.0);
  objective(x0, gradient.data());
  constexpr double h = 1e-6;
  for (std::size_t j = 0; j < x0.size(); ++j) {
    std::vector<double> plus = x0, minus = x0;
    plus[j] += h;
    minus[j] -= h;
    const double numeric = (objective(plus, nullptr) - objective(minus, nullptr)) / (2 * h);
    // The tolerance is absolute, 2e-6, for derivatives up to 1 in size and relative above that,
    // because the rounding error of the difference grows with the cost.
    EXPECT_NEAR(gradient[j], numeric, 2e-6 * std::max(1.0, std::abs(numeric))) << "variable " << j;
  }
}

double regularizer_of(double lambda, const std::vector<double>& x,
                      const std::vector<double>& last) {
  double cost = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    // A previous value missing at the end counts as 0, so a short list pulls those variables
    // towards zero.
    const double d = x[j] - (j < last.size() ? last[j] : 0.0);
    cost += lambda * d * d;
  }
  return cost;
}

TEST(VectorObjective, CostAndGradientOnAHandWithSharedLinks) {
  // Palm is the origin of three vectors, a_tip both an origin and a task, and the last
  // vector runs from a link to itself.
  const std::vector<std::string> origins{"palm", "palm", "palm", "a_tip", "b_tip", "t_tip"};
  const std::vector<std::string> tasks{"a_tip", "b_tip", "t_tip", "b_tip", "t_tip", "t_tip"};
  auto optimizer = VectorOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, origins, tasks, {},
      {.huber_delta = kDelta, .normal_delta = 0.004, .scaling_factor = 1.5});
  install_mimic_adaptor(*optimizer);
  optimizer->set_joint_limit(test::variable_limits(*optimizer));
  // Twelve link mentions reduce to four distinct links: the palm and three tips. Each needs just
  // one position and one Jacobian per evaluation.
  ASSERT_EQ(optimizer->link_indices().size(), 4u);
  // Holds only after the adaptor is installed: t_slide is left, while a_distal has become a mimic
  // joint.
  ASSERT_EQ(optimizer->idx_pin2fixed().size(), 1u);

  std::mt19937 rng(7);
  for (const auto& x : random_points(*optimizer, 5)) {
    const std::vector<std::string> links{"palm", "a_tip", "b_tip", "t_tip"};
    const auto p = positions_at(*optimizer, x, links);
    // Both arrays index the list of links above. The last vector is (3, 3), so its difference is
    // zero at any x and it adds cost but no gradient.
    const std::array<std::size_t, 6> o{0, 0, 0, 1, 2, 3}, t{1, 2, 3, 2, 3, 3};
    // Targets chosen so that the residuals at x are the offsets.
    std::vector<double> ref;
    std::vector<Vec3> residual;
    for (std::size_t i = 0; i < 6; ++i) {
      const Vec3 r = sub(p[t[i]], p[o[i]]);
      const Vec3 d = offset(i, rng);
      residual.push_back(d);
      // Inverts the scaling: the optimizer multiplies the reference by 1.5, giving r - d as
      // target, so the residual at x is d up to rounding.
      for (int c = 0; c < 3; ++c) ref.push_back((r[c] - d[c]) / 1.5);
    }
    const std::vector<double> last(x.size(), 0.1);
    Access::prepare_frame(*optimizer, ref, kFixed, last);

    double expected = 0.0;
    // The loss applies to the length of the whole residual vector and is divided by the number of
    // vectors, 6, not by the number of coordinates.
    for (const Vec3& d : residual) expected += huber_loss(norm(d), kDelta) / 6.0;
    expected += regularizer_of(0.004, x, last);
    EXPECT_NEAR(Access::objective(*optimizer, x, nullptr), expected, 1e-9);

    expect_gradient_matches_differences(
        [&](const std::vector<double>& at, double* g) {
          return Access::objective(*optimizer, at, g);
        },
        x);
  }
}

TEST(PositionObjective, CostAndGradientWithARepeatedTarget) {
  // a_tip appears twice with a different target each time. Both entries must count, so the divisor
  // is 5 * 3 = 15 coordinates.
  const std::vector<std::string> links{"a_tip", "b_tip", "t_tip", "a_tip", "b_mid"};
  auto optimizer =
      PositionOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints, links, {},
                                {.huber_delta = kDelta, .normal_delta = 0.004});
  install_mimic_adaptor(*optimizer);
  optimizer->set_joint_limit(test::variable_limits(*optimizer));

  std::mt19937 rng(11);
  std::uniform_real_distribution<double> size(0.2, 3.0);
  std::bernoulli_distribution negative;
  for (const auto& x : random_points(*optimizer, 5)) {
    const auto p = positions_at(*optimizer, x, links);
    std::vector<double> ref;
    std::vector<double> residual;
    for (std::size_t k = 0; k < links.size(); ++k) {
      for (int c = 0; c < 3; ++c) {
        // Sizes run from 0.2 * 0.02 = 0.004 to 3 * 0.02 = 0.06 with either sign, which covers both
        // Huber branches on both sides of zero. Here the loss works on each coordinate separately.
        const double d = size(rng) * kDelta * (negative(rng) ? -1.0 : 1.0);
        residual.push_back(d);
        ref.push_back(p[k][c] - d);
      }
    }
    const std::vector<double> last(x.size(), -0.05);
    Access::prepare_frame(*optimizer, ref, kFixed, last);

    double expected = 0.0;
    for (double d : residual) expected += huber_loss(d, kDelta) / 15.0;
    expected += regularizer_of(0.004, x, last);
    EXPECT_NEAR(Access::objective(*optimizer, x, nullptr), expected, 1e-9);

    expect_gradient_matches_differences(
        [&](const std::vector<double>& at, double* g) {
          return Access::objective(*optimizer, at, g);
        },
        x);
  }
}

TEST(DexPilotObjective, CostAndGradientWithProjectedPairs) {
  const std::vector<std::string> tips{"a_tip", "b_tip", "t_tip"};
  auto optimizer = DexPilotOptimizer::create(
      robot_from_file(fixture("opt_hand.urdf")), kJoints, tips, "palm", std::nullopt,
      test::with(test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, 0.004),
                 &DexPilotSettings::scaling_factor, 1.2));
  install_mimic_adaptor(*optimizer);
  optimizer->set_joint_limit(test::variable_limits(*optimizer));

  std::mt19937 rng(5);
  for (const auto& x : random_points(*optimizer, 5)) {
    const std::vector<std::string> links{"palm", "a_tip", "b_tip", "t_tip"};
    const auto p = positions_at(*optimizer, x, links);
    // Vector order: (1,2), (1,3), (2,3), then wrist to tips 1..3; positions in `links`.
    const std::array<std::size_t, 6> o{2, 3, 3, 0, 0, 0}, t{1, 1, 2, 1, 2, 3};
    std::vector<double> ref;
    for (std::size_t v = 0; v < 6; ++v) {
      Vec3 h;
      // The lengths are about 0.0119 and 0.0137, short enough to project. The third pair, about
      // 0.0224 long, is within the 0.03 bound and follows because both first-stage pairs are set.
      if (v < 2) {
        // Close human tips: the first-stage pairs are projected, and so is (2,3).
        h = {0.004 * (v + 1.0), -0.01, 0.005};
      } else if (v == 2) {
        h = {0.0, 0.02, -0.01};
      } else {
        const Vec3 r = sub(p[t[v]], p[o[v]]);
        const Vec3 d = offset(v, rng);
        for (int c = 0; c < 3; ++c) h[c] = (r[c] - d[c]) / 1.2;
      }
      ref.insert(ref.end(), h.begin(), h.end());
    }
    const std::vector<double> last(x.size(), 0.2);
    Access::prepare_frame(*optimizer, ref, kFixed, last);
    // Without all three flags set, the test would still run but would cover the plain pair terms
    // instead of the projected ones.
    ASSERT_EQ(optimizer->projected(), (std::vector<bool>{true, true, true}));

    double expected = 0.0;
    for (std::size_t v = 0; v < 6; ++v) {
      const Vec3 r = sub(p[t[v]], p[o[v]]);
      // Target and weight are read back from the prepared frame, so this checks how the cost
      // combines them, not how they are derived.
      const Vec3 d = sub(r, Access::frame_target(*optimizer, v));
      // The sum is divided by 6, the number of vectors, and not by the sum of the weights.
      expected += Access::frame_weight(*optimizer, v) * huber_loss(norm(d), 0.03) / 6.0;
    }
    expected += regularizer_of(0.004, x, last);
    EXPECT_NEAR(Access::objective(*optimizer, x, nullptr), expected, 1e-9);

    expect_gradient_matches_differences(
        [&](const std::vector<double>& at, double* g) {
          return Access::objective(*optimizer, at, g);
        },
        x);
  }
}

// The cost and gradient written out from their formulas, one vector and one Jacobian
// row at a time, to hold each objective to its order of operations bit for bit.
struct LinksAt {
  // Entry k of both lists belongs to links[k].
  std::vector<Vec3> p;
  std::vector<Jacobian> jacobian;  // reduced to the variables
};

LinksAt links_at(Optimizer& optimizer, const std::vector<double>& x,
                 const std::vector<double>& fixed, std::span<const std::uint64_t> links) {
  const auto* adaptor = optimizer.data().adaptor_or_null();
  // A model of its own, so that the optimizer's pose cache plays no part.
  RobotWrapper robot = robot_from_file(fixture("opt_hand.urdf"));
  // Forward kinematics must run before the loop: the poses and the cached Jacobian call below read
  // what it leaves in the model.
  robot.compute_forward_kinematics(make_qpos(robot.dof(), optimizer.idx_pin2fixed(), fixed,
                                             optimizer.idx_pin2target(), x, adaptor));
  LinksAt at;
  for (std::uint64_t link : links) {
    const Pose& pose = robot.link_poses()[link];
    at.p.push_back({pose(0, 3), pose(1, 3), pose(2, 3)});
    // The full Jacobian has a column per joint. target_jacobian picks the columns of the
    // variables, in variable order, and folds the mimic joint's column into that of the joint it
    // follows.
    at.jacobian.push_back(target_jacobian(robot.compute_single_link_position_jacobian_cached(link),
                                          optimizer.opt_dof(), optimizer.idx_pin2target(),
                                          adaptor));
  }
  return at;
}

void add_regularizer(double lambda, const std::vector<double>& x, const std::vector<double>& last,
                     double& f, std::vector<double>& g) {
  // More than a shortcut: with a NaN previous value, multiplying by a zero weight would still give
  // NaN.
  if (lambda == 0.0) return;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double delta = x[j] - (j < last.size() ? last[j] : 0.0);
    // The parentheses matter for the exact comparison: (lambda * delta) * delta can differ in the
    // last bit from lambda * (delta * delta).
    f += (lambda * delta) * delta;
    g[j] += (lambda * 2.0) * delta;
  }
}

// Vector (weights all 1, rows added one at a time) and DexPilot (weights, rows summed first).
double link_vector_reference(Optimizer& optimizer, std::span<const std::uint64_t> origins,
                             std::span<const std::uint64_t> tasks,
                             std::span<const std::uint64_t> links, const std::vector<Vec3>& targets,
                             const std::vector<double>* weights, double delta, double lambda,
                             const std::vector<double>& x, const std::vector<double>& fixed,
                             const std::vector<double>& last, std::vector<double>& g) {
  const LinksAt at = links_at(optimizer, x, fixed, links);
  const std::size_t count = origins.size();
  const double V = static_cast<double>(count);
  g.assign(x.size(), 0.0);
  double f = 0.0;
  // w[i] is the derivative of the cost with respect to vector i. It stays zero for residuals of
  // 1e-12 or less, where dividing by e is avoided.
  std::vector<Vec3> w(count, Vec3{0, 0, 0});
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 r = sub(at.p[tasks[i]], at.p[origins[i]]);
    const Vec3 d = sub(r, targets[i]);
    const double e = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Slope of the Huber loss at e: it rises linearly to 1 at the threshold and stays 1 beyond.
    // With delta 0.02, e = 0.008 gives 0.4 and e = 0.05 gives 1.
    const double s = delta >= e ? e / delta : 1.0;
    if (weights == nullptr) {
      f += huber_loss(e, delta) / V;
      if (e > 1e-12) {
        for (int c = 0; c < 3; ++c) w[i][c] = d[c] * (s / V) / e;
      }
    } else {
      const double omega = (*weights)[i];
      f += (omega * huber_loss(e, delta)) / V;
      if (e > 1e-12) {
        for (int c = 0; c < 3; ++c) w[i][c] = d[c] * ((s * omega) / V) / e;
      }
    }
  }
  for (std::size_t k = 0; k < links.size(); ++k) {
    Vec3 sum{0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
      // A link pulls with +1 as the end of a vector and with -1 as its start. For a vector from a
      // link to itself the two cancel, so it is skipped.
      const double c = (tasks[i] == k ? 1.0 : 0.0) - (origins[i] == k ? 1.0 : 0.0);
      if (c == 0.0) continue;
      for (int a = 0; a < 3; ++a) sum[a] += c * w[i][a];
    }
    const Jacobian& J = at.jacobian[k];
    for (std::size_t j = 0; j < x.size(); ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      if (weights == nullptr) {
        // Three separate additions into g[j] round differently from adding one finished sum, as
        // the other branch does. Merging the two forms would break the bitwise match.
        g[j] += J(0, col) * sum[0];
        g[j] += J(1, col) * sum[1];
        g[j] += J(2, col) * sum[2];
      } else {
        g[j] += J(0, col) * sum[0] + J(1, col) * sum[1] + J(2, col) * sum[2];
      }
    }
  }
  add_regularizer(lambda, x, last, f, g);
  return f;
}

double position_reference(Optimizer& optimizer, std::span<const std::uint64_t> links,
                          const std::vector<double>& targets, double delta, double lambda,
                          const std::vector<double>& x, const std::vector<double>& fixed,
                          const std::vector<double>& last, std::vector<double>& g) {
  const LinksAt at = links_at(optimizer, x, fixed, links);
  const double C = static_cast<double>(3 * links.size());
  g.assign(x.size(), 0.0);
  double f = 0.0;
  for (std::size_t k = 0; k < links.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      const double d = at.p[k][c] - targets[3 * k + c];
      f += huber_loss(d, delta) / C;
      // Slope of the loss for one coordinate: d / delta up to the threshold, then the sign of d.
      // It is divided by the coordinate count before it meets the Jacobian, which fixes the
      // rounding.
      double a = delta >= std::abs(d) ? d / delta : (d > 0 ? 1.0 : -1.0);
      a = a / C;
      for (std::size_t j = 0; j < x.size(); ++j) {
        g[j] += at.jacobian[k](c, static_cast<Eigen::Index>(j)) * a;
      }
    }
  }
  add_regularizer(lambda, x, last, f, g);
  return f;
}

// Reads the first 3 * count values and ignores the rest; a shorter input would be read past its
// end. Scaling happens here, so the result can be compared directly with link differences.
std::vector<Vec3> triples(const std::vector<double>& values, std::size_t count, double scale) {
  std::vector<Vec3> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({scale * values[3 * i], scale * values[3 * i + 1], scale * values[3 * i + 2]});
  }
  return out;
}

TEST(Objectives, FollowTheirFormulasBitForBit) {
  const std::vector<std::string> origins{"palm", "palm", "palm", "a_tip", "b_tip", "t_tip"};
  const std::vector<std::string> tasks{"a_tip", "b_tip", "t_tip", "b_tip", "t_tip", "t_tip"};
  const std::vector<std::string> tips{"a_tip", "b_tip", "t_tip"};
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> spread(-0.08, 0.08);
  // With 0.0 the regularizer is skipped altogether; with 0.004 its terms are added after the link
  // terms.
  for (const double lambda : {0.0, 0.004}) {
    auto vector = VectorOptimizer::create(
        robot_from_file(fixture("opt_hand.urdf")), kJoints, origins, tasks, {},
        {.huber_delta = kDelta, .normal_delta = lambda, .scaling_factor = 1.3});
    auto position =
        PositionOptimizer::create(robot_from_file(fixture("opt_hand.urdf")), kJoints, tips, {},
                                  {.huber_delta = kDelta, .normal_delta = lambda});
    auto dexpilot = DexPilotOptimizer::create(
        robot_from_file(fixture("opt_hand.urdf")), kJoints, tips, "palm", std::nullopt,
        test::with(test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, lambda),
                   &DexPilotSettings::scaling_factor, 1.3));
    for (Optimizer* o :
         {static_cast<Optimizer*>(vector.get()), static_cast<Optimizer*>(position.get()),
          static_cast<Optimizer*>(dexpilot.get())}) {
      install_mimic_adaptor(*o);
      o->set_joint_limit(test::variable_limits(*o));
    }
    for (const auto& x : random_points(*vector, 4)) {
      // Eighteen values fill six vectors. The position optimizer has three tips and reads the
      // first nine.
      std::vector<double> ref(18);
      for (double& v : ref) v = spread(rng);
      // With the two values set next, the first pair is about 0.0122 long and projects in each
      // frame, whatever the random values give the other pairs.
      ref[0] = 0.01;  // DexPilot: the first pair projected
      ref[1] = ref[2] = 0.005;
      // A previous value missing at the end: the regularizer compares with 0 there.
      const std::vector<double> last(x.begin() + 1, x.end());
      std::vector<double> g_ref, g(x.size());

      Access::prepare_frame(*vector, ref, kFixed, last);
      const double f_vector = link_vector_reference(
          *vector, vector->origin_indices(), vector->task_indices(), vector->link_indices(),
          triples(ref, 6, 1.3), nullptr, kDelta, lambda, x, kFixed, last, g_ref);
      EXPECT_EQ(Access::objective(*vector, x, g.data()), f_vector);
      EXPECT_EQ(g, g_ref);
      // Asking for the cost alone must give the same bits as asking for cost and gradient
      // together.
      EXPECT_EQ(Access::objective(*vector, x, nullptr), f_vector);

      Access::prepare_frame(*position, ref, kFixed, last);
      const double f_position = position_reference(*position, position->link_indices(), ref, kDelta,
                                                   lambda, x, kFixed, last, g_ref);
      EXPECT_EQ(Access::objective(*position, x, g.data()), f_position);
      EXPECT_EQ(g, g_ref);
      EXPECT_EQ(Access::objective(*position, x, nullptr), f_position);

      Access::prepare_frame(*dexpilot, ref, kFixed, last);
      ASSERT_TRUE(dexpilot->projected()[0]);
      std::vector<Vec3> targets;
      std::vector<double> weights;
      // These values belong to the current frame, so they are copied after prepare_frame and
      // before the next point replaces them.
      for (std::size_t v = 0; v < 6; ++v) {
        targets.push_back(Access::frame_target(*dexpilot, v));
        weights.push_back(Access::frame_weight(*dexpilot, v));
      }
      const double f_dexpilot = link_vector_reference(
          *dexpilot, dexpilot->origin_indices(), dexpilot->task_indices(), dexpilot->link_indices(),
          targets, &weights, 0.03, lambda, x, kFixed, last, g_ref);
      EXPECT_EQ(Access::objective(*dexpilot, x, g.data()), f_dexpilot);
      EXPECT_EQ(g, g_ref);
      EXPECT_EQ(Access::objective(*dexpilot, x, nullptr), f_dexpilot);
    }
  }
}

}  // namespace
}  // namespace orvel
