#include "retargeting_config.hpp"

#include <system_error>

#include "file_io.hpp"
#include "yaml_value.hpp"

namespace orvel {

namespace {

bool empty_or_absent(const std::optional<std::vector<std::string>>& names) {
  return !names || names->empty();
}

std::size_t count(const std::optional<std::vector<std::string>>& names) { return names ? names->size() : 0; }

std::size_t count(const std::optional<std::vector<std::uint64_t>>& indices) {
  return indices ? indices->size() : 0;
}

std::string num(std::size_t n) { return std::to_string(n); }

std::optional<std::string> read_text(const YamlValue& map, std::string_view key) {
  const YamlValue* v = map.get(key);
  const std::string* text = v != nullptr ? v->as_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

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
  return names;
}

// Appends one index entry; a negative one keeps its two's-complement pattern.
bool push_index(const YamlValue& entry, std::vector<std::uint64_t>& out) {
  const std::optional<std::int64_t> i = entry.as_int64();
  if (!i) return false;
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
  if (items->empty()) return out;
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

}  // namespace

std::expected<void, std::string> RetargetingConfig::validate() const {
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  if (urdf_path.empty()) return fail("retargeting config: urdf_path must not be empty");
  switch (type) {
    case RetargetingType::Vector:
      if (empty_or_absent(target_origin_link_names))
        return fail("vector retargeting requires non-empty target_origin_link_names");
      if (empty_or_absent(target_task_link_names))
        return fail("vector retargeting requires non-empty target_task_link_names");
      if (target_origin_link_names->size() != target_task_link_names->size())
        return fail("vector retargeting: target_origin_link_names has " + num(target_origin_link_names->size()) +
                    " entries but target_task_link_names has " + num(target_task_link_names->size()));
      if (count(target_link_human_indices) == 0)
        return fail("vector retargeting requires non-empty target_link_human_indices");
      if (target_link_human_indices->size() != 2 * target_origin_link_names->size())
        return fail("vector retargeting: target_link_human_indices must flatten to 2 x " +
                    num(target_origin_link_names->size()) + " entries, got " +
                    num(target_link_human_indices->size()));
      break;
    case RetargetingType::Position:
      if (empty_or_absent(target_link_names))
        return fail("position retargeting requires non-empty target_link_names");
      if (count(target_link_human_indices) == 0)
        return fail("position retargeting requires non-empty target_link_human_indices");
      if (target_link_human_indices->size() != target_link_names->size())
        return fail("position retargeting: target_link_human_indices has " + num(target_link_human_indices->size()) +
                    " entries but target_link_names has " + num(count(target_link_names)));
      break;
    case RetargetingType::DexPilot:
      if (empty_or_absent(finger_tip_link_names))
        return fail("dexpilot retargeting requires non-empty finger_tip_link_names");
      if (!wrist_link_name || wrist_link_name->empty()) return fail("dexpilot retargeting requires wrist_link_name");
      break;
  }
  return {};
}

std::expected<RetargetingConfig, std::string> RetargetingConfig::load_from_file(const std::filesystem::path& path) {
  return load_from_path(path);
}

std::expected<RetargetingConfig, std::string> RetargetingConfig::load_from_path(const std::filesystem::path& path) {
  std::expected<std::string, std::string> text = read_utf8_file(path);
  if (!text) return std::unexpected("Failed to read config: " + text.error());
  std::expected<YamlValue, std::string> doc = parse_yaml(*text);
  if (!doc) return std::unexpected("YAML parse error: " + doc.error());
  const YamlValue* map = doc->get("retargeting");
  if (map == nullptr) return std::unexpected(std::string("Missing 'retargeting' key in config"));

  RetargetingConfig config;
  config.urdf_dir = path_parent(path).value_or(std::filesystem::path("."));

  const YamlValue* type_value = map->get("type");
  const std::string* type_text = type_value != nullptr ? type_value->as_text() : nullptr;
  if (type_text == nullptr) return std::unexpected(std::string("Missing 'type' in retargeting config"));
  std::expected<RetargetingType, std::string> type = RetargetingType::from_str(*type_text);
  if (!type) return std::unexpected(type.error());
  config.type = *type;

  config.urdf_path = read_text(*map, "urdf_path").value_or("");
  config.add_dummy_free_joint = read_bool(*map, "add_dummy_free_joint", kDefaultAddDummyFreeJoint);
  config.target_link_human_indices = read_indices(*map, "target_link_human_indices");
  config.wrist_link_name = read_text(*map, "wrist_link_name");
  config.target_link_names = read_names(*map, "target_link_names");
  config.target_joint_names = read_names(*map, "target_joint_names");
  config.target_origin_link_names = read_names(*map, "target_origin_link_names");
  config.target_task_link_names = read_names(*map, "target_task_link_names");
  config.finger_tip_link_names = read_names(*map, "finger_tip_link_names");
  config.scaling_factor = read_number(*map, "scaling_factor", kDefaultScalingFactor);
  config.normal_delta = read_number(*map, "normal_delta", kDefaultNormalDelta);
  config.huber_delta = read_number(*map, "huber_delta", kDefaultHuberDelta);
  config.project_dist = read_number(*map, "project_dist", kDefaultProjectDist);
  config.escape_dist = read_number(*map, "escape_dist", kDefaultEscapeDist);
  config.has_joint_limits = read_bool(*map, "has_joint_limits", kDefaultHasJointLimits);
  config.ignore_mimic_joint = read_bool(*map, "ignore_mimic_joint", kDefaultIgnoreMimicJoint);
  config.low_pass_alpha = read_number(*map, "low_pass_alpha", kDefaultLowPassAlpha);

  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<std::filesystem::path, std::string> RetargetingConfig::resolve_urdf_path() const {
  const std::filesystem::path p(urdf_path);
  if (path_is_absolute(p)) {
    if (path_exists(p)) return p;
    return std::unexpected("URDF path " + path_display(p) + " does not exist");
  }
  std::vector<std::filesystem::path> tried;
  auto attempt = [&tried](std::filesystem::path candidate) {
    tried.push_back(std::move(candidate));
    return path_exists(tried.back());
  };
  if (attempt(path_join(urdf_dir, p))) return tried.back();
  for (std::optional<std::filesystem::path> d = urdf_dir; d; d = path_parent(*d))
    if (attempt(path_join(path_join(*d, "assets/robots/hands"), p))) return tried.back();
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

}  // namespace orvel
