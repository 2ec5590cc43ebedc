// The bundled robot hands and their configurations: every one loads and builds,
// and retargeting reproduces targets made by forward kinematics of a known pose.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "retargeting_config.hpp"

namespace orvel {
namespace {

struct BundledCase {
  const char* hand;
  const char* type;
  std::size_t joints;   // movable joints, mimic joints included
  std::size_t targets;  // optimised joints
};

const BundledCase kCases[] = {
    {"quad_hand", "vector", 16, 16},   {"quad_hand", "position", 16, 16},
    {"quad_hand", "dexpilot", 16, 16}, {"penta_hand", "vector", 15, 6},
    {"penta_hand", "position", 15, 6}, {"penta_hand", "dexpilot", 15, 6},
};

std::string config_path(const BundledCase& c) {
  return std::string(ORVEL_BUNDLED_HANDS) + "/" + c.hand + "/" + c.type + ".yml";
}

std::string label(const BundledCase& c) { return std::string(c.hand) + "/" + c.type; }

using Point = std::array<double, 3>;

Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

double distance(const Point& a, const Point& b) {
  const Point d = minus(a, b);
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The compared link pairs of a configuration, (origin, task) per target in the
// optimizer's order; a position target has no origin ("").
std::vector<std::array<std::string, 2>> target_links(const RetargetingConfig& config) {
  std::vector<std::array<std::string, 2>> pairs;
  if (config.type == RetargetingType::Position) {
    for (const auto& link : *config.target_link_names) pairs.push_back({"", link});
  } else if (config.type == RetargetingType::Vector) {
    for (std::size_t i = 0; i < config.target_origin_link_names->size(); ++i) {
      pairs.push_back({(*config.target_origin_link_names)[i], (*config.target_task_link_names)[i]});
    }
  } else {
    const auto& tips = *config.finger_tip_link_names;
    for (std::size_t i = 0; i < tips.size(); ++i) {
      for (std::size_t j = i + 1; j < tips.size(); ++j) pairs.push_back({tips[j], tips[i]});
    }
    for (const auto& tip : tips) pairs.push_back({*config.wrist_link_name, tip});
  }
  return pairs;
}

// Robot vectors (or positions) of the pairs for a full joint vector.
std::vector<Point> measure(SeqRetargeting& retargeter, const std::vector<double>& qpos,
                           const std::vector<std::array<std::string, 2>>& pairs) {
  std::vector<std::string> names;
  for (const auto& [origin, task] : pairs) {
    names.push_back(task);
    names.push_back(origin.empty() ? task : origin);
  }
  auto positions = retargeter.optimizer().link_positions(qpos, names);
  EXPECT_TRUE(positions.has_value()) << (positions ? "" : positions.error());
  std::vector<Point> values;
  if (!positions) return values;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Point& task = (*positions)[2 * k];
    values.push_back(pairs[k][0].empty() ? task : minus(task, (*positions)[2 * k + 1]));
  }
  return values;
}

TEST(BundledHands, EveryConfigLoadsAndBuilds) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(label(c));
    auto config = RetargetingConfig::load_from_file(config_path(c));
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->type.as_str(), c.type);
    auto retargeter = RetargetingConfig::build(*config);
    ASSERT_TRUE(retargeter.has_value()) << retargeter.error();
    EXPECT_EQ(retargeter->optimizer().dof_joint_names().size(), c.joints);
    EXPECT_EQ(retargeter->optimizer().opt_dof(), c.targets);
    // Mimic joints follow their sources, so no joint is left to the caller.
    EXPECT_TRUE(retargeter->optimizer().idx_pin2fixed().empty());
  }
}

TEST(BundledHands, RetargetingReproducesForwardKinematicsTargets) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(label(c));
    auto config = RetargetingConfig::load_from_file(config_path(c));
    ASSERT_TRUE(config.has_value()) << config.error();
    config->low_pass_alpha = 2.0;  // no filter: compare the solver's own result
    const double scale = config->type == RetargetingType::Position ? 1.0 : config->scaling_factor;
    const auto pairs = target_links(*config);
    auto retargeter = RetargetingConfig::build(*config);
    ASSERT_TRUE(retargeter.has_value()) << retargeter.error();

    // A known pose: every optimised joint a third of the way up its range.
    Optimizer& optimizer = retargeter->optimizer();
    std::vector<double> pose(optimizer.dof_joint_names().size(), 0.0);
    for (std::size_t i = 0; i < optimizer.opt_dof(); ++i) {
      const auto [lower, upper] = retargeter->joint_limits()[i];
      pose[optimizer.idx_pin2target()[i]] = lower + (upper - lower) / 3.0;
    }
    optimizer.apply_adaptor_forward(pose);
    const std::vector<Point> wanted = measure(*retargeter, pose, pairs);
    ASSERT_EQ(wanted.size(), pairs.size());

    std::vector<double> ref;
    for (const Point& p : wanted) {
      for (double v : p) ref.push_back(v / scale);
    }
    if (config->type == RetargetingType::DexPilot) {
      // Close fingertips would switch their pair to a projected target.
      const std::size_t n = config->finger_tip_link_names->size();
      for (std::size_t k = 0; k + 1 < n; ++k) {
        ASSERT_GT(distance(wanted[k], {0, 0, 0}) / scale, config->project_dist) << "pair " << k;
      }
    }

    std::vector<double> qpos;
    for (int frame = 0; frame < 200; ++frame) qpos = retargeter->retarget(ref, {});
    const std::vector<Point> got = measure(*retargeter, qpos, pairs);
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_LT(distance(got[k], wanted[k]), 3e-3) << pairs[k][0] << " -> " << pairs[k][1];
    }
  }
}

}  // namespace
}  // namespace orvel
