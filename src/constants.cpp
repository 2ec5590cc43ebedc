/*
 * Maps retargeting types to and from their lowercase names, so the text of each enumerator parses
 * back to it.
 */
#include "constants.hpp"

#include "text.hpp"

namespace orvel {

std::expected<RetargetingType, std::string> RetargetingType::from_str(std::string_view text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "vector") return RetargetingType(Vector);
  if (lowered == "position") return RetargetingType(Position);
  if (lowered == "dexpilot") return RetargetingType(DexPilot);
  return std::unexpected("Unknown retargeting type: " + lowered);
}

std::string_view RetargetingType::as_str() const {
  switch (value) {
    case Vector:
      return "vector";
    case Position:
      return "position";
    case DexPilot:
      return "dexpilot";
  }
  // Reached only when value holds none of the three enumerators, such as a cast integer.
  return "vector";
}

}  // namespace orvel
