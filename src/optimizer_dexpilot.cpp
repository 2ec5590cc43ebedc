#include <cmath>
#include <utility>

#include "abort.hpp"
#include "optimizer.hpp"
#include "optimizer_detail.hpp"

namespace orvel {

namespace {

constexpr int kDexPilotMaxEval = 500;
constexpr double kDexPilotFtolAbs = 1e-6;
// The second stage uses this bound, not project_dist.
constexpr double kSecondStageDist = 0.03;
constexpr double kFirstStageWeight = 200.0;
constexpr double kSecondStageWeight = 400.0;

}  // namespace

std::unique_ptr<DexPilotOptimizer> DexPilotOptimizer::create(
    RobotWrapper robot, std::span<const std::string> target_joint_names,
    std::span<const std::string> finger_tip_link_names, const std::string& wrist_link_name,
    std::optional<std::span<const std::uint64_t>> /*human_indices*/, double huber_delta,
    double normal_delta, double project_dist, double escape_dist, double eta1, double eta2,
    double scaling_factor) {
  const std::size_t n = finger_tip_link_names.size();
  if (n < 2 || n > 5) abort_with("DexPilot requires 2-5 fingers");

  std::vector<std::string> names;
  names.reserve(n + 1);
  names.push_back(wrist_link_name);
  names.insert(names.end(), finger_tip_link_names.begin(), finger_tip_link_names.end());
  std::vector<std::string> origin_names;
  std::vector<std::string> task_names;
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
  std::vector<std::uint64_t> link_indices = detail::resolve_links(robot, links.names);

  std::unique_ptr<DexPilotOptimizer> optimizer(
      new DexPilotOptimizer(OptimizerData::create(std::move(robot), target_joint_names)));
  const std::size_t pairs = n * (n - 1) / 2;
  optimizer->origin_indices = std::move(links.origin_indices);
  optimizer->task_indices = std::move(links.task_indices);
  optimizer->link_indices = std::move(link_indices);
  optimizer->projected.assign(pairs, false);
  for (std::size_t a = 0; a + 3 <= n; ++a) {
    for (std::size_t b = a + 1; b + 2 <= n; ++b) {
      optimizer->second_stage_j.push_back(b);
      optimizer->second_stage_i.push_back(a);
    }
  }
  optimizer->projection_lengths.assign(n - 1, eta1);
  optimizer->projection_lengths.insert(optimizer->projection_lengths.end(),
                                       optimizer->second_stage_j.size(), eta2);
  optimizer->huber_delta = huber_delta;
  optimizer->normal_delta = normal_delta;
  optimizer->scaling_factor = scaling_factor;
  optimizer->num_fingers = n;
  optimizer->project_dist = project_dist;
  optimizer->escape_dist = escape_dist;
  optimizer->eta1 = eta1;
  optimizer->eta2 = eta2;
  return optimizer;
}

void DexPilotOptimizer::prepare_frame(std::span<const double> ref_value,
                                      std::span<const double> fixed_qpos,
                                      std::span<const double> last_qpos) {
  const std::size_t n = num_fingers;
  const std::size_t pairs = n * (n - 1) / 2;
  const std::size_t vectors = pairs + n;
  // Everything is checked before the projection state changes.
  detail::require_reference_values(ref_value, vectors);
  prepare_vectors(vectors);
  if (projected.size() < pairs) abort_index(projected.size(), projected.size());
  if (projection_lengths.size() < pairs) {
    abort_index(projection_lengths.size(), projection_lengths.size());
  }
  const std::size_t second = second_stage_j.size();
  if (second_stage_i.size() < second) abort_index(second_stage_i.size(), second_stage_i.size());
  for (std::size_t k = 0; k < second; ++k) {
    if (n - 1 + k >= pairs) abort_index(n - 1 + k, pairs);
    if (second_stage_j[k] >= pairs) abort_index(second_stage_j[k], pairs);
    if (second_stage_i[k] >= pairs) abort_index(second_stage_i[k], pairs);
  }
  prepare_common(fixed_qpos, last_qpos);

  distances_.resize(vectors);
  for (std::size_t v = 0; v < vectors; ++v) {
    const double hx = ref_value[3 * v];
    const double hy = ref_value[3 * v + 1];
    const double hz = ref_value[3 * v + 2];
    distances_[v] = std::sqrt(hx * hx + hy * hy + hz * hz);
  }
  for (std::size_t m = 0; m + 1 < n; ++m) {
    if (project_dist > distances_[m]) projected[m] = true;
    if (distances_[m] > escape_dist) projected[m] = false;
  }
  for (std::size_t k = 0; k < second; ++k) {
    projected[n - 1 + k] = projected[second_stage_j[k]] && projected[second_stage_i[k]] &&
                           distances_[n - 1 + k] <= kSecondStageDist;
  }

  for (std::size_t v = 0; v < vectors; ++v) {
    const double* h = &ref_value[3 * v];
    double* t = &targets_[3 * v];
    if (v < pairs && projected[v]) {
      weights_[v] = v + 1 < n ? kFirstStageWeight : kSecondStageWeight;
      const double length = projection_lengths[v];
      const double norm = distances_[v] + 1e-6;
      for (int c = 0; c < 3; ++c) t[c] = (h[c] / norm) * length;
    } else {
      weights_[v] = v < pairs ? 1.0 : static_cast<double>(vectors);
      for (int c = 0; c < 3; ++c) t[c] = scaling_factor * h[c];
    }
  }
}

double DexPilotOptimizer::objective(std::span<const double> x, double* gradient) {
  return vector_cost(x, gradient, huber_delta, normal_delta, true);
}

std::vector<double> DexPilotOptimizer::retarget(std::span<const double> ref_value,
                                                std::span<const double> fixed_qpos,
                                                std::span<const double> last_qpos) {
  prepare_frame(ref_value, fixed_qpos, last_qpos);
  return solve(last_qpos, kDexPilotMaxEval, kDexPilotFtolAbs,
               [](Optimizer& self, std::span<const double> x, double* gradient) {
                 return static_cast<DexPilotOptimizer&>(self).objective(x, gradient);
               });
}

}  // namespace orvel
