// The YAML configuration loader on any text: its whole path (read, UTF-8 check,
// parse, fields, validation) from a file holding the text, then the URDF search of
// what it loaded.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "retargeting_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvel::fuzz::as_text(data, size);
  const std::filesystem::path path = orvel::fuzz::write_temp_file("config.yml", text);
  std::expected<orvel::RetargetingConfig, std::string> config =
      orvel::RetargetingConfig::load_from_file(path);
  if (!config) return 0;
  (void)config->validate();
  (void)config->resolve_urdf_path();
  return 0;
}
