/*
 * Deduplicates the link names of a vector optimizer, finds their robot positions and checks a
 * frame's reference length. The names from compute_links go to resolve_links, which keeps their
 * order, so the origin and task indices fit both lists.
 */
#include "optimizer_detail.hpp"

#include <algorithm>

#include "abort.hpp"

namespace orvel::detail {

namespace {

// A missing name would give names.size(); compute_links inserts every name before asking.
std::uint64_t position_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::uint64_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

}  // namespace

// Origins b, w, w with tasks a, a, b give names b, w, a, origin indices 0, 1, 1 and task indices
// 2, 2, 0.
ComputedLinks compute_links(std::span<const std::string> origin_names,
                            std::span<const std::string> task_names) {
  ComputedLinks links;
  for (auto list : {origin_names, task_names}) {
    for (const std::string& name : list) {
      if (std::find(links.names.begin(), links.names.end(), name) == links.names.end()) {
        links.names.push_back(name);
      }
    }
  }
  links.origin_indices.reserve(origin_names.size());
  for (const std::string& name : origin_names) {
    links.origin_indices.push_back(position_of(links.names, name));
  }
  links.task_indices.reserve(task_names.size());
  for (const std::string& name : task_names) {
    links.task_indices.push_back(position_of(links.names, name));
  }
  return links;
}

std::vector<std::uint64_t> resolve_links(const RobotWrapper& robot,
                                         std::span<const std::string> names) {
  std::vector<std::uint64_t> indices;
  indices.reserve(names.size());
  for (const std::string& name : names) {
    auto found = robot.link_index().find(name);
    if (found == robot.link_index().end()) abort_with("Link " + name + " not found");
    indices.push_back(found->second);
  }
  return indices;
}

void require_reference_values(std::span<const double> ref_value, std::size_t count) {
  // Only whole triples count: 29 values make 9, too few for 10 vectors.
  if (ref_value.size() / 3 < count) abort_index(ref_value.size(), ref_value.size());
}

}  // namespace orvel::detail
