// Forward kinematics, and forward kinematics plus the fingertip Jacobians, on real
// hands (when the shared folder is present) and on the 22-joint fixture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "robot_wrapper.hpp"

namespace {

struct Hand {
  std::string name;
  std::filesystem::path path;
  std::vector<std::string> tips;
};

// One hand ready to time. load() resolves the tip names to link indices and draws one angle per
// degree of freedom, so the timed loops do no lookup by name.
struct Loaded {
  orvel::RobotWrapper model;
  std::vector<std::uint64_t> tips;
  std::vector<double> qpos;
};

// The benchmarks receive an index into this vector, so main has to fill it before they run.
std::vector<Loaded>& loaded() {
  static std::vector<Loaded> hands;
  return hands;
}

// On false the reason has gone to stderr and out may be half filled; main then drops the entry.
bool load(const Hand& hand, Loaded& out) {
  auto robot = orvel::UrdfRobot::from_file(hand.path);
  if (!robot) {
    std::fprintf(stderr, "skipping %s: %s\n", hand.name.c_str(), robot.error().c_str());
    return false;
  }
  auto model = orvel::RobotWrapper::create(std::move(*robot));
  if (!model) {
    std::fprintf(stderr, "skipping %s: %s\n", hand.name.c_str(), model.error().c_str());
    return false;
  }
  out.model = std::move(*model);
  for (const std::string& tip : hand.tips) {
    const auto it = out.model.link_index().find(tip);
    if (it == out.model.link_index().end()) {
      std::fprintf(stderr, "skipping %s: no link %s\n", hand.name.c_str(), tip.c_str());
      return false;
    }
    out.tips.push_back(it->second);
  }
  // The fixed seed repeats the same pose from run to run with the same standard library. The
  // angles lie between -0.5 and 0.5 and are not compared with the joint limits.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> angle(-0.5, 0.5);
  out.qpos.resize(out.model.dof());
  for (double& q : out.qpos) q = angle(rng);
  return true;
}

void forward_kinematics(benchmark::State& state, std::size_t hand) {
  Loaded& h = loaded()[hand];
  for (auto _ : state) {
    h.model.compute_forward_kinematics(h.qpos);
    benchmark::DoNotOptimize(h.model.link_poses().data());
    benchmark::ClobberMemory();
  }
}

void forward_kinematics_and_tip_jacobians(benchmark::State& state, std::size_t hand) {
  Loaded& h = loaded()[hand];
  // Three rows for the position and one column per degree of freedom, allocated once outside the
  // timed loop and reused for the tips in turn.
  orvel::Jacobian jacobian(3, static_cast<Eigen::Index>(h.model.dof()));
  for (auto _ : state) {
    // The Jacobian call below takes a tip but no joint values, so the pose has to be computed
    // first; one pass serves the hand's tips.
    h.model.compute_forward_kinematics(h.qpos);
    for (const std::uint64_t tip : h.tips) {
      h.model.compute_single_link_position_jacobian_cached(tip, jacobian);
      benchmark::DoNotOptimize(jacobian.data());
    }
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path shared = ORVEL_SHARED_HANDS;
  const std::vector<Hand> hands = {
      {"allegro",
       shared / "allegro_right.urdf",
       {"link_3.0_tip", "link_7.0_tip", "link_11.0_tip", "link_15.0_tip"}},
      {"leap",
       shared / "leap_right.urdf",
       {"fingertip", "fingertip_2", "fingertip_3", "thumb_fingertip"}},
      {"ability",
       shared / "ability_right.urdf",
       {"index_anchor", "middle_anchor", "ring_anchor", "pinky_anchor", "thumb_anchor"}},
      {"hand22",
       std::filesystem::path(ORVEL_FIXTURES) / "kin_hand22.urdf",
       {"index_tip", "middle_tip", "ring_tip", "little_tip", "thumb_tip"}},
  };
  if (!std::filesystem::is_directory(shared)) {
    std::fprintf(stderr, "skipping the real hands: %s is absent\n", shared.c_str());
  }
  std::vector<std::string> names;
  for (const Hand& hand : hands) {
    Loaded entry;
    if (!std::filesystem::exists(hand.path)) {
      // With the shared folder absent, the message above already covers the real hands. The hand22
      // model comes from the fixtures folder, so its absence is still reported by name.
      if (std::filesystem::is_directory(shared) || hand.name == "hand22") {
        std::fprintf(stderr, "skipping %s: %s is absent\n", hand.name.c_str(), hand.path.c_str());
      }
      continue;
    }
    if (!load(hand, entry)) continue;
    // The two vectors grow together, so names[i] and loaded()[i] stay the same hand after a skip:
    // if leap alone fails to load, ability takes index 1 in both.
    loaded().push_back(std::move(entry));
    names.push_back(hand.name);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    benchmark::RegisterBenchmark(("forward_kinematics/" + names[i]).c_str(), forward_kinematics, i);
    benchmark::RegisterBenchmark(("forward_kinematics_and_tip_jacobians/" + names[i]).c_str(),
                                 forward_kinematics_and_tip_jacobians, i);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
