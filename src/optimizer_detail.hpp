// Helpers shared by the optimizer sources only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "robot_wrapper.hpp"

namespace orvel::detail {

// Distinct names of origins then tasks in order of first appearance, and each
// vector's positions in that list.
struct ComputedLinks {
  std::vector<std::string> names;
  std::vector<std::uint64_t> origin_indices;
  std::vector<std::uint64_t> task_indices;
};
ComputedLinks compute_links(std::span<const std::string> origin_names,
                            std::span<const std::string> task_names);

// Robot link positions of the names, aborting with "Link {} not found" at the first unknown one.
std::vector<std::uint64_t> resolve_links(const RobotWrapper& robot,
                                         std::span<const std::string> names);

// Reads the first 3 * count reference values, aborting at the first missing index.
void require_reference_values(std::span<const double> ref_value, std::size_t count);

}  // namespace orvel::detail
