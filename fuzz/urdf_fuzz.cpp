// The URDF reader on any text; a robot it reads is built into the model, run
// through forward kinematics and asked for the Jacobian of every leaf link.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "fuzz_input.hpp"
#include "robot_wrapper.hpp"
#include "urdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::expected<orvel::UrdfRobot, std::string> robot =
      orvel::UrdfRobot::from_str(orvel::fuzz::as_text(data, size));
  if (!robot) return 0;
  (void)robot->root_link();
  (void)robot->parse_mimic_joints();

  // Leaf links (no joint starts at them) are the fingertips of a hand.
  std::unordered_set<std::string> parents;
  for (const orvel::JointSpec& joint : robot->joints) parents.insert(joint.parent);
  std::vector<std::uint64_t> leaves;
  for (std::size_t l = 0; l < robot->links.size(); ++l)
    if (!parents.contains(robot->links[l].name)) leaves.push_back(l);

  std::expected<orvel::RobotWrapper, std::string> model =
      orvel::RobotWrapper::create(std::move(*robot));
  if (!model) return 0;
  const std::size_t n = model->dof();
  // A full joint vector, then a short one (the missing entries read as 0.0).
  std::vector<double> qpos(n);
  for (std::size_t i = 0; i < n; ++i) qpos[i] = 0.25 * static_cast<double>(i % 7) - 0.5;
  model->compute_forward_kinematics(qpos);
  orvel::Jacobian buffer(3, static_cast<Eigen::Index>(n));
  for (const std::uint64_t leaf : leaves)
    model->compute_single_link_position_jacobian_cached(leaf, buffer);
  model->compute_forward_kinematics(std::span<const double>(qpos).first(n / 2));
  for (const std::uint64_t leaf : leaves)
    (void)model->compute_single_link_position_jacobian_cached(leaf);
  return 0;
}
