// Retargets the bundled human hand clip on every bundled hand and type through the
// core API, one frame per iteration, cycling through the clip. items_per_second is
// frames per second; bench/python_bench.py sets its own figures beside these.
#include <benchmark/benchmark.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "retargeting_config.hpp"

namespace {

using orvel::RetargetingConfig;
using orvel::RetargetingType;
using Keypoints = std::array<std::array<double, 3>, 21>;

const std::string kHands = ORVEL_BUNDLED_HANDS;
const std::string kClip = kHands + "/../../../../examples/data/human_hand_clip.csv";

// One frame per line after the header: 21 keypoints x (x, y, z).
std::vector<Keypoints> load_clip(const std::string& path) {
  std::vector<Keypoints> clip;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Keypoints frame{};
    std::string cell;
    for (int i = 0; i < 63 && std::getline(fields, cell, ','); ++i)
      frame[i / 3][i % 3] = std::stod(cell);
    clip.push_back(frame);
  }
  return clip;
}

// The human tip keypoint of a robot finger tip link, by the finger it names; the
// same rule as examples/hand_refs.py.
std::uint64_t tip_keypoint(const std::string& name, std::vector<std::uint64_t>& unused) {
  static const std::pair<const char*, std::uint64_t> kWords[] = {
      {"thumb", 4}, {"index", 8}, {"middle", 12}, {"ring", 16}, {"little", 20}, {"pinky", 20}};
  std::string lowered = name;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [word, tip] : kWords) {
    if (lowered.find(word) != std::string::npos) return tip;
  }
  std::uint64_t tip = unused.front();
  unused.erase(unused.begin());
  return tip;
}

// What one frame's reference values are made of: per target either a keypoint
// difference (task - origin) or a scaled keypoint (position).
struct RefPlan {
  std::vector<std::uint64_t> origins;
  std::vector<std::uint64_t> tasks;
  bool positions = false;
  double scale = 1.0;
};

RefPlan make_plan(const RetargetingConfig& config) {
  RefPlan plan;
  const std::vector<std::uint64_t> none;
  const auto& indices = config.target_link_human_indices ? *config.target_link_human_indices : none;
  if (config.type == RetargetingType::Position) {
    plan.positions = true;
    plan.scale = config.scaling_factor;
    plan.tasks = indices;
    return plan;
  }
  if (config.type == RetargetingType::DexPilot) {
    const auto& tips = *config.finger_tip_link_names;
    const std::size_t n = tips.size();
    if (indices.size() != n * (n + 1)) {
      std::vector<std::uint64_t> unused = {4, 8, 12, 16, 20};
      std::vector<std::uint64_t> points = {0};
      for (const auto& tip : tips) points.push_back(tip_keypoint(tip, unused));
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i + 1; j <= n; ++j) {
          plan.origins.push_back(points[j]);
          plan.tasks.push_back(points[i]);
        }
      }
      for (std::size_t i = 1; i <= n; ++i) {
        plan.origins.push_back(points[0]);
        plan.tasks.push_back(points[i]);
      }
      return plan;
    }
  }
  const std::size_t half = indices.size() / 2;
  plan.origins.assign(indices.begin(), indices.begin() + half);
  plan.tasks.assign(indices.begin() + half, indices.end());
  return plan;
}

std::vector<double> reference_values(const RefPlan& plan, const Keypoints& frame) {
  std::vector<double> ref;
  for (std::size_t k = 0; k < plan.tasks.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      const double task = frame[plan.tasks[k]][c];
      ref.push_back(plan.positions ? plan.scale * task : task - frame[plan.origins[k]][c]);
    }
  }
  return ref;
}

void BM_BundledHand(benchmark::State& state, const std::string& hand, const std::string& type) {
  auto config = RetargetingConfig::load_from_file(kHands + "/" + hand + "/" + type + ".yml");
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  const auto clip = load_clip(kClip);
  if (clip.empty()) {
    state.SkipWithError(("no frames in " + kClip).c_str());
    return;
  }
  const RefPlan plan = make_plan(*config);
  std::vector<std::vector<double>> refs;
  for (const auto& frame : clip) refs.push_back(reference_values(plan, frame));

  auto retargeter = RetargetingConfig::build(*config);
  if (!retargeter) {
    state.SkipWithError(retargeter.error().c_str());
    return;
  }
  const std::vector<double> no_fixed;
  // One untimed pass: the timed frames start from a tracked pose, not from the
  // limit midpoints, as in bench/python_bench.py.
  for (const auto& ref : refs) retargeter->retarget(ref, no_fixed);
  std::size_t frame = 0;
  for (auto _ : state) {
    auto qpos = retargeter->retarget(refs[frame], no_fixed);
    benchmark::DoNotOptimize(qpos.data());
    frame = (frame + 1) % refs.size();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* hand : {"quad_hand", "penta_hand"}) {
    for (const char* type : {"vector", "position", "dexpilot"}) {
      benchmark::RegisterBenchmark((std::string("BundledHand/") + hand + "/" + type).c_str(),
                                   BM_BundledHand, std::string(hand), std::string(type))
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
