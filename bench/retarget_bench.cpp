// Retargets a smooth 200-frame trajectory frame by frame, warm start carried, for each
// retargeting type on the real Allegro and LEAP hands (skipped when absent) and DexPilot
// on a five-finger fixture. Targets come from forward kinematics of a smooth joint path,
// scaled, with a little noise.
//
// Counters: us_per_frame (median), evals_per_frame (mean), us_per_eval (one evaluation
// with gradient), overhead = us_per_frame / (evals_per_frame * us_per_eval) - 1, the share
// the solver and the frame add to the evaluations, and allocs_per_eval (heap allocations
// in one evaluation with gradient).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../tests/opt_test_util.hpp"
#include "optimizer.hpp"
#include "robot_wrapper.hpp"
#include "seq_retarget.hpp"
#include "urdf.hpp"

namespace {

// Grows with each call of the replaced operator new below, from whatever part of the program, so
// only the difference between two readings means something.
std::atomic<long> g_allocations{0};

// The real hands live beside the repository; ORVEL_HANDS_DIR points elsewhere (a worktree).
std::string hands_dir() {
  const char* dir = std::getenv("ORVEL_HANDS_DIR");
  return dir != nullptr ? dir : ORVEL_SHARED_HANDS;
}

}  // namespace

// Counts heap allocations, to show that one evaluation makes none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data. A request for zero bytes
  // asks malloc for one, since malloc(0) may return null and that would be taken for exhausted
  // memory.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms must use free, because the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvel {
namespace {

constexpr int kFrames = 200;
// make_scenario divides the reference vectors by this factor and gives the same factor to the
// vector and DexPilot optimizers; change both uses together. Position targets stay unscaled.
constexpr double kScaling = 1.2;
constexpr double kNoise = 5e-4;

enum class Kind { Vector, Position, DexPilot };

// The order of tips matters: vectors_of takes tips[0] as the origin of the thumb-to-finger
// vectors.
struct HandSetup {
  std::string urdf;
  std::string wrist;
  std::vector<std::string> tips;    // thumb first
  std::vector<std::string> middle;  // one middle link per finger
};

HandSetup allegro() {
  return {hands_dir() + "/allegro_right.urdf",
          "base_link",
          {"link_15.0_tip", "link_3.0_tip", "link_7.0_tip", "link_11.0_tip"},
          {"link_14.0", "link_2.0", "link_6.0", "link_10.0"}};
}

HandSetup leap() {
  return {hands_dir() + "/leap_right.urdf",
          "palm_lower",
          {"thumb_fingertip", "fingertip", "fingertip_2", "fingertip_3"},
          {"thumb_pip", "pip", "pip_2", "pip_3"}};
}

HandSetup hand5() {
  return {std::string(ORVEL_FIXTURES) + "/opt_hand5.urdf",
          "wrist",
          {"thumb_tip", "index_tip", "middle_tip", "ring_tip", "little_tip"},
          {"thumb_1", "index_1", "middle_1", "ring_1", "little_1"}};
}

// Turns a failed load into an exception, unlike the skip in run(), which covers a missing file
// alone. The explicit move is needed because *robot is a part of a local object and would
// otherwise be copied.
RobotWrapper load(const std::string& path) {
  auto urdf = UrdfRobot::from_file(path);
  if (!urdf) throw std::runtime_error(urdf.error());
  auto robot = RobotWrapper::create(std::move(*urdf));
  if (!robot) throw std::runtime_error(robot.error());
  return std::move(*robot);
}

using Vec3 = std::array<double, 3>;

// The vectors of each type: pairs of (origin, task) link names.
std::vector<std::pair<std::string, std::string>> vectors_of(Kind kind, const HandSetup& hand) {
  std::vector<std::pair<std::string, std::string>> v;
  // The wrist to each tip, then the thumb to each other tip: four tips give 4 + 3 = 7 vectors.
  if (kind == Kind::Vector) {
    for (const auto& tip : hand.tips) v.emplace_back(hand.wrist, tip);
    for (std::size_t i = 1; i < hand.tips.size(); ++i) v.emplace_back(hand.tips[0], hand.tips[i]);
  } else if (kind == Kind::DexPilot) {
    const std::size_t n = hand.tips.size();
    // Each pair of tips once, with the later tip as origin, then the wrist to each tip. Four tips
    // give 6 + 4 = 10 vectors, five give 10 + 5 = 15. The position type leaves the list empty, as
    // it uses link positions instead.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) v.emplace_back(hand.tips[j], hand.tips[i]);
    }
    for (const auto& tip : hand.tips) v.emplace_back(hand.wrist, tip);
  }
  return v;
}

struct Scenario {
  SeqRetargeting retargeting;
  std::vector<std::vector<double>> frames;  // reference values
};

// Builds the reference frames first and the optimizer second, both from the same link lists, so
// that the values of a frame stand in the order the optimizer was given its links.
Scenario make_scenario(Kind kind, const HandSetup& hand) {
  RobotWrapper robot = load(hand.urdf);
  std::vector<std::string> joints;
  // Names and limits are read out now because robot is moved into the optimizer further down.
  for (const auto& joint : robot.dof_joints()) joints.push_back(joint.name);
  const std::vector<JointLimitPair> model_limits = robot.joint_limits();

  // The trajectory from forward kinematics of a smooth joint path on a copy of the model.
  RobotWrapper path_robot = load(hand.urdf);
  const auto vectors = vectors_of(kind, hand);
  std::vector<std::string> position_links = hand.tips;
  position_links.insert(position_links.end(), hand.middle.begin(), hand.middle.end());
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, kNoise);
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<double> q;
    for (std::size_t j = 0; j < model_limits.size(); ++j) {
      const double lo = model_limits[j][0], hi = model_limits[j][1];
      const double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
      // Each joint swings about the middle of its range by at most 40 percent of the half range:
      // limits 0 and 1.6 give 0.8 plus or minus 0.32, so 0.48 to 1.12. Rate and phase depend on j,
      // so the joints do not move in step. Joint 0 covers 199 * 0.03 = 5.97 radians of phase, just
      // under one period.
      q.push_back(mid + 0.4 * half * std::sin(0.03 * f * (1.0 + 0.13 * j) + 0.7 * j));
    }
    path_robot.compute_forward_kinematics(q);
    // Reads the pose left by the latest forward kinematics call, so it must come after it. Column
    // 3 of the pose holds the translation, and at() throws on an unknown link name.
    auto at = [&](const std::string& link) {
      const Pose& pose = path_robot.link_poses()[path_robot.link_index().at(link)];
      return Vec3{pose(0, 3), pose(1, 3), pose(2, 3)};
    };
    std::vector<double> ref;
    if (kind == Kind::Position) {
      // Tips first, then middle links, the same list that PositionOptimizer::create receives. Four
      // fingers give 8 points, so 24 values per frame.
      for (const auto& link : position_links) {
        for (double c : at(link)) ref.push_back(c + noise(rng));
      }
    } else {
      for (const auto& [origin, task] : vectors) {
        const Vec3 a = at(origin), b = at(task);
        // The noise is added after the division, so its spread is kNoise whatever the scaling. A
        // robot vector component of 0.12 becomes a reference of 0.1 before noise.
        for (int c = 0; c < 3; ++c) ref.push_back((b[c] - a[c]) / kScaling + noise(rng));
      }
    }
    frames.push_back(std::move(ref));
  }

  std::unique_ptr<Optimizer> optimizer;
  if (kind == Kind::Vector) {
    std::vector<std::string> origins, tasks;
    for (const auto& [o, t] : vectors) {
      origins.push_back(o);
      tasks.push_back(t);
    }
    optimizer = VectorOptimizer::create(
        std::move(robot), joints, origins, tasks, {},
        {.huber_delta = 0.02, .normal_delta = 0.004, .scaling_factor = kScaling});
  } else if (kind == Kind::Position) {
    optimizer = PositionOptimizer::create(std::move(robot), joints, position_links, {},
                                          {.huber_delta = 0.02, .normal_delta = 0.004});
  } else {
    optimizer = DexPilotOptimizer::create(
        std::move(robot), joints, hand.tips, hand.wrist, std::nullopt,
        test::with(test::with(test::kDexPilotSettings, &DexPilotSettings::normal_delta, 0.004),
                   &DexPilotSettings::scaling_factor, kScaling));
  }
  std::vector<JointLimitPair> limits;
  // model_limits follows the order of the model's joints. Indexing it through idx_pin2target puts
  // the limits in the optimizer's order.
  for (std::uint64_t position : optimizer->idx_pin2target())
    limits.push_back(model_limits[position]);
  optimizer->set_joint_limit(limits);
  // The optimizer is moved away here, so its limits had to be set before this line.
  return {SeqRetargeting::create(std::move(optimizer), std::nullopt, limits), std::move(frames)};
}

// One evaluation with gradient at the warm start of the last frame, in microseconds.
double eval_cost(Optimizer& optimizer, const std::vector<double>& ref, const std::vector<double>& x,
                 long& allocations) {
  using Access = OptimizerTestAccess;
  // The frame has to be prepared before the objective is called. One evaluation then runs untimed,
  // so that work done on a first call enters neither the time nor the allocation count.
  Access::prepare_frame(optimizer, ref, {}, x);
  std::vector<double> gradient(x.size());
  benchmark::DoNotOptimize(Access::objective(optimizer, x, gradient.data()));
  // run() divides the allocation count by a literal 4000, so the two numbers must change together.
  constexpr int kCalls = 4000;
  const long before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    benchmark::DoNotOptimize(Access::objective(optimizer, x, gradient.data()));
    benchmark::ClobberMemory();
  }
  const auto stop = std::chrono::steady_clock::now();
  allocations = g_allocations.load() - before;
  return std::chrono::duration<double, std::micro>(stop - start).count() / kCalls;
}

// Takes a function rather than a finished HandSetup, so the hand's paths, and the environment
// variable behind them, are read when the benchmark runs and not during static initialization.
void run(benchmark::State& state, Kind kind, HandSetup (*setup)()) {
  const HandSetup hand = setup();
  if (!std::filesystem::exists(hand.urdf)) {
    state.SkipWithError("hand not found");
    return;
  }
  Scenario s = make_scenario(kind, hand);
  std::vector<double> frame_us;
  std::uint64_t evaluations = 0, frames = 0;
  for (auto _ : state) {
    // Without the reset, a pass would start from the last frame of the pass before it and its
    // first frame would be measured from another state.
    s.retargeting.reset();
    for (const auto& ref : s.frames) {
      // Frames are timed one by one because the benchmark's own figure covers a whole trajectory
      // together with the bookkeeping in this loop.
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s.retargeting.retarget(ref, {}));
      const auto stop = std::chrono::steady_clock::now();
      frame_us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      // Read after each call, since it reports the latest solve alone.
      evaluations += OptimizerTestAccess::last_evaluations(s.retargeting.optimizer());
      ++frames;
    }
  }
  // Finds the median without a full sort. With an even count it is the upper of the two middle
  // values: for 200 samples, index 100, the 101st smallest.
  std::nth_element(frame_us.begin(), frame_us.begin() + frame_us.size() / 2, frame_us.end());
  const double median = frame_us[frame_us.size() / 2];
  const double evals = static_cast<double>(evaluations) / static_cast<double>(frames);

  long allocations = 0;
  Optimizer& optimizer = s.retargeting.optimizer();
  // The solution of the last frame, paired below with that frame's reference, so the evaluation is
  // timed where the solver ended up.
  const std::vector<double>& x = s.retargeting.last_qpos();
  const double per_eval = eval_cost(optimizer, s.frames.back(), x, allocations);
  state.counters["us_per_frame"] = median;
  state.counters["evals_per_frame"] = evals;
  state.counters["us_per_eval"] = per_eval;
  // For example, a median of 60 us with 10 evaluations of 5 us each gives 60 / 50 - 1 = 0.2, so 20
  // percent on top of the evaluations.
  state.counters["overhead"] = median / (evals * per_eval) - 1.0;
  state.counters["allocs_per_eval"] = static_cast<double>(allocations) / 4000.0;
  state.counters["dof"] = static_cast<double>(optimizer.opt_dof());
}

// The time shown in milliseconds is for one pass over the 200 frames; the time of a single frame
// is in us_per_frame.
BENCHMARK_CAPTURE(run, allegro_vector, Kind::Vector, &allegro)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, allegro_position, Kind::Position, &allegro)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, allegro_dexpilot, Kind::DexPilot, &allegro)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, leap_vector, Kind::Vector, &leap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, leap_position, Kind::Position, &leap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, leap_dexpilot, Kind::DexPilot, &leap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, hand5_dexpilot, Kind::DexPilot, &hand5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
