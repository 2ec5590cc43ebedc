// First-order low-pass filter over joint vectors: y <- y + alpha * (x - y).
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orvel {

struct LPFilter {
  double alpha;
  std::optional<std::vector<double>> state;
  bool initialized = false;

  explicit LPFilter(double alpha) : alpha(alpha) {}

  // The first sample passes through; later ones are blended into the state, except
  // that a state entry that is not finite takes the sample's value. Aborts when a
  // later sample is shorter than the state.
  std::vector<double> next(std::span<const double> x);
};

}  // namespace orvel
