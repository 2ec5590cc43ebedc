// Helpers shared by the fuzz targets: the input as text, and a file holding it in
// a temporary directory made once per process (the configuration loader reads files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "../tests/temp_dir.hpp"

namespace orvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Writes text to name in this process's temporary directory and returns its path.
// A failed write throws and so stops the run: every later input would test nothing.
inline std::filesystem::path write_temp_file(std::string_view name, std::string_view text) {
  static const orvel::test::TempDir dir;
  return dir.write(name, text);
}

}  // namespace orvel::fuzz
