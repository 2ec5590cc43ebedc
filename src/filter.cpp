#include "filter.hpp"

#include <cmath>

#include "abort.hpp"

namespace orvel {

std::vector<double> LPFilter::next(std::span<const double> x) {
  if (!state_) {
    state_.emplace(x.begin(), x.end());
    return *state_;
  }
  std::vector<double>& y = *state_;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double sample = checked_at(x, i);
    // A non-finite entry would poison every later blend (a tracker that loses the hand
    // for one frame), so it restarts from the sample as the first sample does.
    if (!std::isfinite(y[i])) {
      y[i] = sample;
      continue;
    }
    // Difference, product, sum: each rounded on its own.
    const double difference = sample - y[i];
    const double step = difference * alpha_;
    y[i] = step + y[i];
  }
  return y;
}

}  // namespace orvel
