/*
 * Turns a YAML file into a checked configuration, and a configuration into a ready SeqRetargeting.
 * Loading reads and parses the text, copies the fields under "retargeting" with defaults for the
 * gaps, and validates the outcome. Building validates again, finds the URDF on disk, loads the
 * robot, puts a chain of dummy joints above its root if asked, and assembles optimizer, mimic
 * adaptor, limits and filter around the model. The steps are chained with and_then, so the first
 * message ends the run and reaches the caller. The link between the halves is the configuration
 * itself: urdf_dir, taken from the file's path at load, steers the later URDF search.
 */
#include "retargeting_config.hpp"

#include <span>
#include <system_error>

#include "abort.hpp"
#include "file_io.hpp"
#include "kinematics_adaptor.hpp"
#include "optimizer.hpp"
#include "result.hpp"
#include "robot_wrapper.hpp"
#include "yaml_value.hpp"

namespace orvel {

namespace {

// An absent list reads as an empty one.
template <typename T>
std::span<const T> entries(const std::optional<std::vector<T>>& list) {
  // The span views the caller's vector and owns nothing, so the optional must outlive it and stay
  // unmodified while it is in use.
  return list ? std::span<const T>(*list) : std::span<const T>();
}

std::string num(std::size_t n) { return std::to_string(n); }

// A missing key and a value that is not text both give nullopt, so callers cannot tell them apart.
// The text is copied, which frees the result from the lifetime of the YAML tree.
std::optional<std::string> read_text(const YamlValue& map, std::string_view key) {
  const YamlValue* v = map.get(key);
  const std::string* text = v != nullptr ? v->as_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

// A value of the wrong kind falls back silently, exactly as a missing key does; no message is
// produced. read_number follows the same rule.
bool read_bool(const YamlValue& map, std::string_view key, bool fallback) {
  const YamlValue* v = map.get(key);
  return v != nullptr ? v->as_bool().value_or(fallback) : fallback;
}

double read_number(const YamlValue& map, std::string_view key, double fallback) {
  const YamlValue* v = map.get(key);
  return v != nullptr ? v->as_number().value_or(fallback) : fallback;
}

// The text items of a sequence; other items are skipped.
std::optional<std::vector<std::string>> read_names(const YamlValue& map, std::string_view key) {
  const YamlValue* v = map.get(key);
  const std::vector<YamlValue>* items = v != nullptr ? v->as_sequence() : nullptr;
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const YamlValue& item : *items)
    if (const std::string* text = item.as_text()) names.push_back(*text);
  // A sequence without text items gives a present but empty list, not nullopt. Validation treats
  // the two alike through entries(), while target_joints_of does not.
  return names;
}

// Appends one index entry; a negative one keeps its two's-complement pattern.
bool push_index(const YamlValue& entry, std::vector<std::uint64_t>& out) {
  const std::optional<std::int64_t> i = entry.as_int64();
  if (!i) return false;
  // For example, -1 is stored as 18446744073709551615.
  out.push_back(static_cast<std::uint64_t>(*i));
  return true;
}

// A flat list of integers, or rows of them concatenated; any unsuitable entry or
// row makes the whole field absent.
std::optional<std::vector<std::uint64_t>> read_indices(const YamlValue& map, std::string_view key) {
  const YamlValue* v = map.get(key);
  const std::vector<YamlValue>* items = v != nullptr ? v->as_sequence() : nullptr;
  if (items == nullptr) return std::nullopt;
  std::vector<std::uint64_t> out;
  // An empty sequence stays present, unlike a missing field. create_optimizer keeps that
  // difference for DexPilot.
  if (items->empty()) return out;
  // The first item alone decides how the whole list is read. [[0, 0], [1, 2]] is nested and gives
  // 0, 0, 1, 2, row after row; the row lengths are not kept. Once nested is chosen, a later plain
  // integer such as in [[0, 0], 1] makes the field absent.
  const bool nested = items->front().as_sequence() != nullptr;
  for (const YamlValue& item : *items) {
    if (!nested) {
      if (!push_index(item, out)) return std::nullopt;
      continue;
    }
    const std::vector<YamlValue>* row = item.as_sequence();
    if (row == nullptr) return std::nullopt;
    for (const YamlValue& entry : *row)
      if (!push_index(entry, out)) return std::nullopt;
  }
  return out;
}

// The fields under the "retargeting" mapping, each taking its default when it is
// missing or of another kind; urdf_dir is the parent of the file's path as written.
RetargetingConfig read_fields(const YamlValue& map, RetargetingType type,
                              const std::filesystem::path& path) {
  RetargetingConfig config;
  config.type = type;
  // A path without a parent yields ".", so the URDF search then starts in the working directory.
  config.urdf_dir = path_parent(path).value_or(std::filesystem::path("."));
  config.urdf_path = read_text(map, "urdf_path").value_or("");
  config.add_dummy_free_joint = read_bool(map, "add_dummy_free_joint", kDefaultAddDummyFreeJoint);
  config.target_link_human_indices = read_indices(map, "target_link_human_indices");
  config.wrist_link_name = read_text(map, "wrist_link_name");
  config.target_link_names = read_names(map, "target_link_names");
  config.target_joint_names = read_names(map, "target_joint_names");
  config.target_origin_link_names = read_names(map, "target_origin_link_names");
  config.target_task_link_names = read_names(map, "target_task_link_names");
  config.finger_tip_link_names = read_names(map, "finger_tip_link_names");
  config.scaling_factor = read_number(map, "scaling_factor", kDefaultScalingFactor);
  config.normal_delta = read_number(map, "normal_delta", kDefaultNormalDelta);
  config.huber_delta = read_number(map, "huber_delta", kDefaultHuberDelta);
  config.project_dist = read_number(map, "project_dist", kDefaultProjectDist);
  config.escape_dist = read_number(map, "escape_dist", kDefaultEscapeDist);
  config.has_joint_limits = read_bool(map, "has_joint_limits", kDefaultHasJointLimits);
  config.ignore_mimic_joint = read_bool(map, "ignore_mimic_joint", kDefaultIgnoreMimicJoint);
  config.low_pass_alpha = read_number(map, "low_pass_alpha", kDefaultLowPassAlpha);
  return config;
}

// The configuration under the document's "retargeting" key, validated.
[[nodiscard]] std::expected<RetargetingConfig, std::string> config_from_document(
    const YamlValue& document, const std::filesystem::path& path) {
  const YamlValue* map = document.get("retargeting");
  if (map == nullptr) return std::unexpected(std::string("Missing 'retargeting' key in config"));
  const YamlValue* type_value = map->get("type");
  const std::string* type_text = type_value != nullptr ? type_value->as_text() : nullptr;
  if (type_text == nullptr)
    return std::unexpected(std::string("Missing 'type' in retargeting config"));

  // The fields are read only once the type is known to be valid, and the configuration leaves this
  // function only after validate() has accepted it.
  return and_then(RetargetingType::from_str(*type_text), [&](RetargetingType type) {
    RetargetingConfig config = read_fields(*map, type, path);
    return and_then(config.validate(), [&]() -> std::expected<RetargetingConfig, std::string> {
      // config is captured by reference, so a plain return would copy it; the explicit move avoids
      // that. The inner step runs before the outer one returns, so the reference is still valid.
      return std::move(config);
    });
  });
}

// Puts the six dummy joint names in front of the given target joint names, if any.
void prepend_dummy_joint_names(std::optional<std::vector<std::string>>& target_joint_names) {
  // An absent list needs no change: target_joints_of then takes the movable joints from the model,
  // to which the dummy joints have already been added.
  if (!target_joint_names) return;
  std::vector<std::string> names(kDummyJointNames.begin(), kDummyJointNames.end());
  names.insert(names.end(), target_joint_names->begin(), target_joint_names->end());
  target_joint_names = std::move(names);
}

// The configured target joint names, or every movable joint of the model in model order.
std::vector<std::string> target_joints_of(const RetargetingConfig& config,
                                          const RobotWrapper& model) {
  // Presence decides, not content: a list that is present but empty yields no joints instead of
  // falling back to the model's.
  if (config.target_joint_names) return *config.target_joint_names;
  std::vector<std::string> names;
  names.reserve(model.dof_joints().size());
  for (const JointSpec& joint : model.dof_joints()) names.push_back(joint.name);
  return names;
}

// The optimizer of the configured type over the model. Validation has made sure that
// every list and text the chosen type reads is present.
std::unique_ptr<Optimizer> create_optimizer(const RetargetingConfig& config, RobotWrapper model,
                                            const std::vector<std::string>& target_joint_names) {
  // This span and those made below look into config's own vectors, so config has to stay alive and
  // unchanged throughout the create call.
  const std::span<const std::uint64_t> indices = entries(config.target_link_human_indices);
  switch (config.type) {
    case RetargetingType::Vector:
      return VectorOptimizer::create(std::move(model), target_joint_names,
                                     entries(config.target_origin_link_names),
                                     entries(config.target_task_link_names), indices,
                                     VectorSettings{.huber_delta = config.huber_delta,
                                                    .normal_delta = config.normal_delta,
                                                    .scaling_factor = config.scaling_factor});
    case RetargetingType::Position:
      return PositionOptimizer::create(
          std::move(model), target_joint_names, entries(config.target_link_names), indices,
          PositionSettings{.huber_delta = config.huber_delta, .normal_delta = config.normal_delta});
    case RetargetingType::DexPilot: {
      // DexPilot may run without indices. An absent list is passed on as nullopt, whereas the span
      // in indices would show it as empty and lose the difference.
      std::optional<std::span<const std::uint64_t>> dex_indices;
      if (config.target_link_human_indices) dex_indices = indices;
      return DexPilotOptimizer::create(std::move(model), target_joint_names,
                                       entries(config.finger_tip_link_names),
                                       config.wrist_link_name.value_or(std::string()), dex_indices,
                                       DexPilotSettings{.huber_delta = kDexPilotHuberDelta,
                                                        .normal_delta = config.normal_delta,
                                                        .project_dist = config.project_dist,
                                                        .escape_dist = config.escape_dist,
                                                        .eta1 = kDexPilotEta1,
                                                        .eta2 = kDexPilotEta2,
                                                        .scaling_factor = config.scaling_factor});
    }
  }
  abort_with("Unknown retargeting type");
}

// Hands the optimizer an adaptor for the mimic joints, or returns the first joint
// that cannot be placed.
[[nodiscard]] std::expected<void, std::string> install_mimic_adaptor(
    Optimizer& optimizer, const MimicJoints& mimic,
    const std::vector<std::string>& target_joint_names) {
  // The constructor has already required every target joint to be movable.
  return and_then(MimicJointKinematicAdaptor::from_names(mimic, optimizer.dof_joint_names(),
                                                         target_joint_names),
                  [&](MimicJointKinematicAdaptor adaptor) -> std::expected<void, std::string> {
                    // The adaptor is moved into the optimizer, which assemble relies on having
                    // happened before it asks for the optimised variables.
                    optimizer.set_adaptor(std::move(adaptor));
                    return {};
                  });
}

// One [lower, upper] pair per optimised variable: the model's pair of its joint, or
// the unlimited pair for all when the configuration turns the limits off.
std::vector<JointLimitPair> optimised_limits(const RetargetingConfig& config,
                                             const Optimizer& optimizer,
                                             const std::vector<JointLimitPair>& model_limits) {
  std::vector<JointLimitPair> limits;
  if (config.has_joint_limits) {
    // The limits follow the order of idx_pin2target, not the model's: with idx {2, 0}, limits[0]
    // is the model's pair 2 and limits[1] its pair 0.
    const std::span<const std::uint64_t> idx = optimizer.idx_pin2target();
    limits.reserve(idx.size());
    for (std::uint64_t i : idx) limits.push_back(checked_at(model_limits, i));
  } else {
    limits.assign(optimizer.opt_dof(), JointLimitPair{-kUnlimitedBound, kUnlimitedBound});
  }
  return limits;
}

// The retargeter over a built model: optimizer, mimic adaptor, limits and filter.
[[nodiscard]] std::expected<SeqRetargeting, std::string> assemble(const RetargetingConfig& config,
                                                                  RobotWrapper model) {
  // The names, the mimic data and the limits are taken out of the model first, because
  // create_optimizer receives it by move and it must not be read afterwards.
  const std::vector<std::string> target_joint_names = target_joints_of(config, model);
  const MimicJoints mimic = model.robot().parse_mimic_joints();
  const std::vector<JointLimitPair> model_limits = model.joint_limits();
  std::unique_ptr<Optimizer> optimizer =
      create_optimizer(config, std::move(model), target_joint_names);
  const bool adapt = mimic.has_mimic && !config.ignore_mimic_joint;
  // The first argument is evaluated before the step runs, so the adaptor is in place by the time
  // optimised_limits queries the optimizer. Without mimic joints, or when they are ignored, an
  // empty success takes its place and the step still runs.
  return and_then(
      adapt ? install_mimic_adaptor(*optimizer, mimic, target_joint_names)
            : std::expected<void, std::string>(),
      [&]() -> std::expected<SeqRetargeting, std::string> {
        std::vector<JointLimitPair> limits = optimised_limits(config, *optimizer, model_limits);
        // Has to precede the return below, which moves both the optimizer and the limits away.
        optimizer->set_joint_limit(limits);
        std::optional<LPFilter> filter;
        // An alpha outside [0, 1] means no filter: -1 leaves the optional empty, and so does NaN,
        // since both comparisons with it are false. The bounds 0 and 1 themselves do create one.
        if (config.low_pass_alpha >= 0.0 && config.low_pass_alpha <= 1.0)
          filter.emplace(config.low_pass_alpha);
        return SeqRetargeting::create(std::move(optimizer), std::move(filter), std::move(limits));
      });
}

}  // namespace

// Checks presence and counts for the chosen type and returns the first failure. Absent and empty
// lists are treated alike, because both have size 0 through entries(). create_optimizer depends on
// these checks when it reads the lists without testing them.
std::expected<void, std::string> RetargetingConfig::validate() const {
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  const std::size_t indices = entries(target_link_human_indices).size();
  if (urdf_path.empty()) return fail("retargeting config: urdf_path must not be empty");
  switch (type) {
    case RetargetingType::Vector: {
      const std::size_t origins = entries(target_origin_link_names).size();
      const std::size_t tasks = entries(target_task_link_names).size();
      if (origins == 0)
        return fail("vector retargeting requires non-empty target_origin_link_names");
      if (tasks == 0) return fail("vector retargeting requires non-empty target_task_link_names");
      if (origins != tasks)
        return fail("vector retargeting: target_origin_link_names has " + num(origins) +
                    " entries but target_task_link_names has " + num(tasks));
      if (indices == 0)
        return fail("vector retargeting requires non-empty target_link_human_indices");
      // Two indices belong to each origin and task pair, so 4 origins need 8 indices. Only the
      // flattened total is compared: two rows of four and four rows of two both pass.
      if (indices != 2 * origins)
        return fail("vector retargeting: target_link_human_indices must flatten to 2 x " +
                    num(origins) + " entries, got " + num(indices));
      break;
    }
    case RetargetingType::Position: {
      const std::size_t links = entries(target_link_names).size();
      if (links == 0) return fail("position retargeting requires non-empty target_link_names");
      if (indices == 0)
        return fail("position retargeting requires non-empty target_link_human_indices");
      if (indices != links)
        return fail("position retargeting: target_link_human_indices has " + num(indices) +
                    " entries but target_link_names has " + num(links));
      break;
    }
    // Human indices are optional for this type, so their count is not checked here.
    case RetargetingType::DexPilot:
      if (entries(finger_tip_link_names).empty())
        return fail("dexpilot retargeting requires non-empty finger_tip_link_names");
      if (!wrist_link_name || wrist_link_name->empty())
        return fail("dexpilot retargeting requires wrist_link_name");
      break;
  }
  return {};
}

std::expected<RetargetingConfig, std::string> RetargetingConfig::load_from_file(
    const std::filesystem::path& path) {
  return load_from_path(path);
}

// Read and parse failures each get their own prefix. Messages from config_from_document pass up
// unprefixed, since no transform_error wraps that last step.
std::expected<RetargetingConfig, std::string> RetargetingConfig::load_from_path(
    const std::filesystem::path& path) {
  return and_then(
      transform_error(read_utf8_file(path),
                      [](std::string error) { return "Failed to read config: " + error; }),
      [](const std::string& text) {
        return transform_error(parse_yaml(text),
                               [](std::string error) { return "YAML parse error: " + error; });
      },
      [&path](const YamlValue& document) { return config_from_document(document, path); });
}

// An absolute path is accepted or refused as it stands. A relative one is tried in urdf_dir, then
// under assets/robots/hands in urdf_dir and in each of its parents, and finally in the working
// directory; the first existing candidate wins. For urdf_dir /a/b and h.urdf the order begins
// /a/b/h.urdf, /a/b/assets/robots/hands/h.urdf, /a/assets/robots/hands/h.urdf.
std::expected<std::filesystem::path, std::string> RetargetingConfig::resolve_urdf_path() const {
  const std::filesystem::path p(urdf_path);
  if (path_is_absolute(p)) {
    if (path_exists(p)) return p;
    return std::unexpected("URDF path " + path_display(p) + " does not exist");
  }
  std::vector<std::filesystem::path> tried;
  // Records the candidate before testing it, so tried.back() is the hit after a success, and after
  // a complete failure tried lists the places searched for the message.
  auto attempt = [&tried](std::filesystem::path candidate) {
    tried.push_back(std::move(candidate));
    return path_exists(tried.back());
  };
  if (attempt(path_join(urdf_dir, p))) return tried.back();
  for (std::optional<std::filesystem::path> d = urdf_dir; d; d = path_parent(*d))
    if (attempt(path_join(path_join(*d, "assets/robots/hands"), p))) return tried.back();
  // The error_code overload does not throw for a failed lookup; the working directory is then
  // simply left out of the search.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec && attempt(path_join(cwd, p))) return tried.back();

  std::string list;
  for (const std::filesystem::path& t : tried) {
    if (!list.empty()) list += ", ";
    list += path_display(t);
  }
  return std::unexpected("URDF path " + path_display(p) + " does not exist (tried " + list + ")");
}

// Builds a serial chain that ends at the former root, making the first dummy link the new root and
// giving the robot three sliding and three turning joints. A robot without a root link is left
// untouched.
void add_dummy_free_joints(UrdfRobot& robot) {
  const std::optional<std::string_view> root = robot.root_link();
  if (!root) return;
  const std::string root_name(*root);

  std::vector<LinkSpec> links;
  links.reserve(robot.links.size() + kDummyLinkNames.size());
  for (const std::string_view name : kDummyLinkNames) links.push_back(LinkSpec{std::string(name)});
  std::vector<JointSpec> joints;
  joints.reserve(robot.joints.size() + kDummyJointNames.size());
  for (std::size_t k = 0; k < kDummyJointNames.size(); ++k) {
    // k 0 to 2 slide along x, y and z within 5 either way; k 3 to 5 turn about the same axes
    // within one full turn, 2 pi radians, either way. For k = 4, k % 3 is 1, which selects y.
    const bool translation = k < 3;
    const double bound = translation ? 5.0 : 6.283185307179586;
    JointSpec joint;
    joint.name = std::string(kDummyJointNames[k]);
    joint.joint_type = translation ? "prismatic" : "revolute";
    joint.parent = std::string(kDummyLinkNames[k]);
    // Joint k leads from dummy link k to dummy link k + 1; when the link names run out, the child
    // is the old root, which ties the chain to the robot.
    joint.child = k + 1 < kDummyLinkNames.size() ? std::string(kDummyLinkNames[k + 1]) : root_name;
    joint.origin = Pose::Identity();
    joint.axis = Eigen::Vector3d::Unit(static_cast<Eigen::Index>(k % 3));
    joint.limit = JointLimit{-bound, bound, 10.0, 3.14};
    joints.push_back(std::move(joint));
  }
  // The dummy entries stay in front and the robot's own follow in their old order. The move
  // iterators leave the old elements hollow, so both vectors have to be replaced right after.
  links.insert(links.end(), std::make_move_iterator(robot.links.begin()),
               std::make_move_iterator(robot.links.end()));
  joints.insert(joints.end(), std::make_move_iterator(robot.joints.begin()),
                std::make_move_iterator(robot.joints.end()));
  robot.links = std::move(links);
  robot.joints = std::move(joints);
}

// Takes the configuration by value because the dummy joint option edits its target joint names.
// The lambdas refer to that local copy, which is sound because and_then runs them before this
// function returns. Validation comes first, so a bad configuration fails before the disk is
// searched.
std::expected<SeqRetargeting, std::string> RetargetingConfig::build(RetargetingConfig config) {
  return and_then(
      config.validate(), [&] { return config.resolve_urdf_path(); },
      [](const std::filesystem::path& urdf) { return UrdfRobot::from_file(urdf); },
      [&](UrdfRobot robot) {
        // Robot and name list must change together and before the model is created: the model then
        // contains the dummy joints, and a configured list names them too, so that they are among
        // the target joints.
        if (config.add_dummy_free_joint) {
          add_dummy_free_joints(robot);
          prepend_dummy_joint_names(config.target_joint_names);
        }
        return RobotWrapper::create(std::move(robot));
      },
      [&](RobotWrapper model) { return assemble(config, std::move(model)); });
}

}  // namespace orvel
