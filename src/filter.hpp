// First-order low-pass filter over joint vectors: y <- y + alpha * (x - y).
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orvel {

class LPFilter {
 public:
  // alpha weighs the newest sample; the filter starts without state.
  explicit LPFilter(double alpha) : alpha_(alpha) {}

  // The first sample passes through; later ones are blended into the state, except
  // that a state entry that is not finite takes the sample's value. Aborts when a
  // later sample is shorter than the state.
  std::vector<double> next(std::span<const double> x);

  double alpha() const { return alpha_; }
  // The current filtered vector; absent until the first sample.
  const std::optional<std::vector<double>>& state() const { return state_; }
  // True exactly when the state is present.
  bool initialized() const { return state_.has_value(); }

 private:
  double alpha_;
  std::optional<std::vector<double>> state_;
};

}  // namespace orvel
