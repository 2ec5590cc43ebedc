// The retargeting type, the configuration defaults shared by the YAML loader and the
// Python constructor, and the names and bounds that several modules must agree on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvel {

struct RetargetingType {
  enum Value : std::uint8_t { Vector = 0, Position = 1, DexPilot = 2 };
  Value value;

  constexpr RetargetingType(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // Lowercases the text (full Unicode mapping, no trimming) and matches
  // "vector", "position" or "dexpilot"; else "Unknown retargeting type: {}".
  [[nodiscard]] static std::expected<RetargetingType, std::string> from_str(std::string_view text);

  // "vector", "position" or "dexpilot".
  std::string_view as_str() const;
};

inline constexpr double kDefaultScalingFactor = 1.0;
inline constexpr double kDefaultNormalDelta = 0.004;
inline constexpr double kDefaultHuberDelta = 0.02;
inline constexpr double kDefaultProjectDist = 0.03;
inline constexpr double kDefaultEscapeDist = 0.05;
inline constexpr double kDefaultLowPassAlpha = 0.1;
inline constexpr bool kDefaultAddDummyFreeJoint = false;
inline constexpr bool kDefaultHasJointLimits = true;
inline constexpr bool kDefaultIgnoreMimicJoint = false;

// DexPilot is built with these fixed values, whatever the configuration says.
inline constexpr double kDexPilotHuberDelta = 0.03;
inline constexpr double kDexPilotEta1 = 1e-4;
inline constexpr double kDexPilotEta2 = 0.03;

// A joint without limits gets the pair [-kUnlimitedBound, kUnlimitedBound].
inline constexpr double kUnlimitedBound = 10000.0;

// The six dummy free joints and their links, in chain order from the new root:
// x, y, z translation, then x, y, z rotation; joint k moves link k + 1.
inline constexpr std::array<std::string_view, 6> kDummyJointNames = {
    "dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint",
    "dummy_x_rotation_joint",    "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};
inline constexpr std::array<std::string_view, 6> kDummyLinkNames = {
    "dummy_x_translation_link", "dummy_y_translation_link", "dummy_z_translation_link",
    "dummy_x_rotation_link",    "dummy_y_rotation_link",    "dummy_z_rotation_link"};

}  // namespace orvel
