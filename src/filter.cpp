#include "filter.hpp"

#include "abort.hpp"

namespace orvel {

std::vector<double> LPFilter::next(std::span<const double> x) {
  if (!initialized) {
    state.emplace(x.begin(), x.end());
    initialized = true;
    return *state;
  }
  std::vector<double>& y = *state;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // Difference, product, sum: each rounded on its own.
    const double difference = checked_at(x, i) - y[i];
    const double step = difference * alpha;
    y[i] = step + y[i];
  }
  return y;
}

}  // namespace orvel
