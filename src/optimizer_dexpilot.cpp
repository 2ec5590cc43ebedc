/*
 * Builds the finger-to-finger and wrist-to-finger vectors and, per frame, pulls close fingertips
 * together by swapping their scaled human targets for short, heavily weighted ones. Vectors are
 * ordered as first-stage pairs (with finger 1), second-stage pairs (the other fingers), then wrist
 * vectors, and each index below relies on that order. prepare_targets must run before objective,
 * which reads the targets and weights it leaves; the projection flags carry over between frames.
 */
#include <cmath>
#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr SolverSettings kDexPilotSolver{.max_eval = 500, .ftol_abs = 1e-6};
// The second stage uses this bound, not project_dist.
constexpr double kSecondStageDist = 0.03;
constexpr double kFirstStageWeight = 200.0;
constexpr double kSecondStageWeight = 400.0;

}  // namespace

DexPilotOptimizer::DexPilotOptimizer(OptimizerData data, std::vector<std::uint64_t> origin_indices,
                                     std::vector<std::uint64_t> task_indices,
                                     std::vector<std::uint64_t> link_indices,
                                     std::uint64_t num_fingers, const DexPilotSettings& settings)
    : LinkVectorOptimizer(std::move(data), kDexPilotSolver, std::move(origin_indices),
                          std::move(task_indices), std::move(link_indices)),
      projected_(num_fingers * (num_fingers - 1) / 2, false),
      num_fingers_(num_fingers),
      settings_(settings),
      distances_(this->origin_indices().size()) {
  const std::size_t n = num_fingers;
  // Yields pairs in the order create lists them: four fingers give (j, i) = (1, 0), (2, 0), (2,
  // 1), and two give none. Adding on the left keeps the unsigned bounds from wrapping.
  for (std::size_t a = 0; a + 3 <= n; ++a) {
    for (std::size_t b = a + 1; b + 2 <= n; ++b) {
      second_stage_j_.push_back(b);
      second_stage_i_.push_back(a);
    }
  }
  projection_lengths_.assign(n - 1, settings.eta1);
  projection_lengths_.insert(projection_lengths_.end(), second_stage_j_.size(), settings.eta2);
}

std::unique_ptr<DexPilotOptimizer> DexPilotOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> finger_tip_link_names, const std::string& wrist_link_name,
    std::optional<std::span<const std::uint64_t>> /*human_indices*/,
    const DexPilotSettings& settings) {
  const std::size_t n = finger_tip_link_names.size();
  // The lower limit also keeps n - 1 in the constructor from yielding an empty first stage or
  // wrapping.
  if (n < 2 || n > 5) abort_with("DexPilot requires 2-5 fingers");

  std::vector<std::string> names;
  names.reserve(n + 1);
  names.push_back(wrist_link_name);
  names.insert(names.end(), finger_tip_link_names.begin(), finger_tip_link_names.end());
  std::vector<std::string> origin_names;
  std::vector<std::string> task_names;
  // Each pair runs from the higher finger to the lower, so reference vectors must have that
  // direction; four fingers make 6 pairs and 4 wrist vectors, hence 30 reference values.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i + 1; j <= n; ++j) {
      origin_names.push_back(names[j]);
      task_names.push_back(names[i]);
    }
  }
  for (std::size_t i = 1; i <= n; ++i) {
    origin_names.push_back(names[0]);
    task_names.push_back(names[i]);
  }
  detail::ComputedLinks links = detail::compute_links(origin_names, task_names);
  // Links are resolved while robot is still intact, before it is moved into OptimizerData::create.
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, links.names);
  return std::unique_ptr<DexPilotOptimizer>(new DexPilotOptimizer(
      OptimizerData::create(std::move(robot), target_joint_names), std::move(links.origin_indices),
      std::move(links.task_indices), std::move(link_indices), n, settings));
}

void DexPilotOptimizer::prepare_targets(std::span<const double> ref_value) {
  const std::size_t n = num_fingers_;
  const std::size_t pairs = projected_.size();
  const std::size_t vectors = distances_.size();
  // Checked before the projection state changes.
  detail::require_reference_values(ref_value, vectors);

  for (std::size_t v = 0; v < vectors; ++v) {
    const double hx = ref_value[3 * v];
    const double hy = ref_value[3 * v + 1];
    const double hz = ref_value[3 * v + 2];
    distances_[v] = std::sqrt(hx * hx + hy * hy + hz * hz);
  }
  for (std::size_t m = 0; m + 1 < n; ++m) {
    // Between the two thresholds neither test fires and the flag keeps last frame's value, which
    // stops flicker; if both fire, the release wins.
    if (settings_.project_dist > distances_[m]) projected_[m] = true;
    if (distances_[m] > settings_.escape_dist) projected_[m] = false;
  }
  for (std::size_t k = 0; k < second_stage_j_.size(); ++k) {
    // Recomputed from this frame's first-stage flags, so this loop must come second; it has no
    // memory of its own.
    projected_[n - 1 + k] = projected_[second_stage_j_[k]] && projected_[second_stage_i_[k]] &&
                            distances_[n - 1 + k] <= kSecondStageDist;
  }

  for (std::size_t v = 0; v < vectors; ++v) {
    const double* h = &ref_value[3 * v];
    double* t = &targets_[3 * v];
    if (v < pairs && projected_[v]) {
      // With four fingers, vectors 0 to 2 are first stage and 3 to 5 second stage.
      weights_[v] = v + 1 < n ? kFirstStageWeight : kSecondStageWeight;
      const double length = projection_lengths_[v];
      // The small term avoids dividing by zero when fingertips coincide; the target is then zero.
      const double norm = distances_[v] + 1e-6;
      for (int c = 0; c < 3; ++c) t[c] = (h[c] / norm) * length;
    } else {
      // Wrist vectors weigh as much as the vector count, 10 for four fingers, which cancels the
      // division by that count in vector_cost.
      weights_[v] = v < pairs ? 1.0 : static_cast<double>(vectors);
      for (int c = 0; c < 3; ++c) t[c] = settings_.scaling_factor * h[c];
    }
  }
}

double DexPilotOptimizer::objective(std::span<const double> x, double* gradient) {
  return vector_cost(x, gradient, settings_.huber_delta, settings_.normal_delta, true);
}

}  // namespace orvel
