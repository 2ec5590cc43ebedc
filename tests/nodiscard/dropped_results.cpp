// One function that keeps every std::expected result it gets; compiled with
// -DDROP_<case>, it also drops the one result of that case, which must not compile.
// check.cmake compiles it with the project's compiler and flags.
#include <expected>
#include <span>
#include <string>

#include "constants.hpp"
#include "file_io.hpp"
#include "optimizer.hpp"
#include "result.hpp"
#include "retargeting_config.hpp"
#include "robot_wrapper.hpp"
#include "urdf.hpp"
#include "yaml_value.hpp"

namespace orvel {

// Testing the result counts as using it, whatever T is; the sum in use_results passes every result
// through here.
template <typename T>
int kept(const std::expected<T, std::string>& result) {
  return result ? 1 : 0;
}

// Serves as both the first result, holding 1, and the step handed to and_then.
std::expected<int, std::string> plus_one(int n) { return n + 1; }

// The #elif chain lets at most one case in, the first whose macro is defined. With none defined no
// result is dropped and the function has to compile.
int use_results(const RetargetingConfig& config, Optimizer& optimizer, std::span<const double> qpos,
                std::span<const std::string> links) {
#if defined(DROP_urdf_from_file)
  UrdfRobot::from_file("hand.urdf");
#elif defined(DROP_load_from_file)
  RetargetingConfig::load_from_file("hand.yml");
#elif defined(DROP_validate)
  config.validate();
#elif defined(DROP_build)
  RetargetingConfig::build(config);
#elif defined(DROP_resolve_urdf_path)
  config.resolve_urdf_path();
#elif defined(DROP_robot_wrapper_create)
  RobotWrapper::create(UrdfRobot{});
#elif defined(DROP_link_positions)
  optimizer.link_positions(qpos, links);
#elif defined(DROP_parse_yaml)
  parse_yaml("a: 1");
#elif defined(DROP_read_utf8_file)
  read_utf8_file("hand.yml");
#elif defined(DROP_type_from_str)
  RetargetingType::from_str("vector");
#elif defined(DROP_and_then)
  // plus_one(0) is consumed as an argument, so the result dropped here is the one and_then
  // returns.
  and_then(plus_one(0), plus_one);
#endif
  // Repeats each call from the cases above with its result used. A build without a DROP macro thus
  // shows that the calls themselves are well formed, and a case's failure can be put down to the
  // dropped result.
  return kept(UrdfRobot::from_file("hand.urdf")) +
         kept(RetargetingConfig::load_from_file("hand.yml")) + kept(config.validate()) +
         kept(RetargetingConfig::build(config)) + kept(config.resolve_urdf_path()) +
         kept(RobotWrapper::create(UrdfRobot{})) + kept(optimizer.link_positions(qpos, links)) +
         kept(parse_yaml("a: 1")) + kept(read_utf8_file("hand.yml")) +
         kept(RetargetingType::from_str("vector")) + kept(and_then(plus_one(0), plus_one));
}

}  // namespace orvel
