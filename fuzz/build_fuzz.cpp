// A whole build from any YAML document over one fixed hand, then a few frames and
// state calls with any doubles (NaN, infinities, huge and subnormal values).
//
// The input is the YAML text, a NUL byte, then up to kMaxCalls calls. Each call is
// an op byte, its lengths when the op asks for them, then its doubles (8 bytes each,
// little-endian, 0.0 past the end of the input). The op byte's low two bits pick
// retarget / set_qpos / link_positions / get_qpos after reset; bit 2 set means one
// length byte per argument follows, otherwise every argument has its natural length
// (the reference values of all vectors, the full joint vector, all fixed joints);
// bit 3 adds an unknown link name to link_positions and drops get_qpos's fixed values.
//
// An AbortError (a broken precondition, such as reference values that are too few)
// is an expected outcome: it is caught as the Python guard catches it, and, as the
// module's lock does, the retargeter is not used after it. Anything else that
// escapes, and any sanitizer report, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "abort.hpp"
#include "fuzz_input.hpp"
#include "retargeting_config.hpp"

namespace {

constexpr std::size_t kMaxCalls = 8;
constexpr const char* kHand = ORVEL_FIXTURES "/python/tri_hand_mimic.urdf";

// The bytes after the document, read front to back.
class Calls {
 public:
  explicit Calls(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::vector<double> doubles(std::size_t count) {
    std::vector<double> out(count, 0.0);
    for (double& value : out) {
      const std::size_t take = std::min(sizeof(double), bytes_.size());
      std::memcpy(&value, bytes_.data(), take);
      bytes_ = bytes_.subspan(take);
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// How many reference vectors a retarget call of this configuration reads.
std::size_t vector_count(const orvel::RetargetingConfig& config) {
  const auto size = [](const auto& list) { return list ? list->size() : 0; };
  switch (config.type) {
    case orvel::RetargetingType::Vector:
      return size(config.target_origin_link_names);
    case orvel::RetargetingType::Position:
      return size(config.target_link_names);
    case orvel::RetargetingType::DexPilot: {
      const std::size_t n = size(config.finger_tip_link_names);
      return n * (n - 1) / 2 + n;
    }
  }
  return 0;
}

void run_calls(orvel::SeqRetargeting& retargeting, std::size_t vectors, Calls& calls) {
  const std::size_t dof = retargeting.get_qpos(std::nullopt).size();
  const std::size_t fixed = retargeting.optimizer().idx_pin2fixed().size();
  const std::vector<std::string> links = retargeting.optimizer().link_names();
  for (std::size_t c = 0; c < kMaxCalls && !calls.empty(); ++c) {
    const std::uint8_t op = calls.byte();
    const bool given = (op & 4) != 0;
    const bool extra = (op & 8) != 0;
    const auto length = [&](std::size_t natural) {
      return given ? std::size_t{calls.byte()} : natural;
    };
    switch (op & 3) {
      case 0: {
        const std::size_t ref_size = length(3 * vectors);
        const std::size_t fixed_size = length(fixed);
        const std::vector<double> ref_value = calls.doubles(ref_size);
        const std::vector<double> fixed_qpos = calls.doubles(fixed_size);
        (void)retargeting.retarget(ref_value, fixed_qpos);
        break;
      }
      case 1:
        retargeting.set_qpos(calls.doubles(length(dof)));
        break;
      case 2: {
        const std::vector<double> qpos = calls.doubles(length(dof));
        std::vector<std::string> names;
        const std::size_t count = length(links.size());
        for (std::size_t i = 0; i < count && !links.empty(); ++i)
          names.push_back(links[i % links.size()]);
        if (extra) names.push_back("no_such_link");
        (void)retargeting.optimizer().link_positions(qpos, names);
        break;
      }
      case 3: {
        retargeting.reset();
        if (extra) {
          (void)retargeting.get_qpos(std::nullopt);
        } else {
          const std::vector<double> fixed_qpos = calls.doubles(length(fixed));
          (void)retargeting.get_qpos(std::span<const double>(fixed_qpos));
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto nul = std::find(input.begin(), input.end(), std::uint8_t{0});
  const std::size_t text_size = static_cast<std::size_t>(nul - input.begin());
  Calls calls(input.subspan(std::min(size, text_size + 1)));

  const std::filesystem::path path =
      orvel::fuzz::write_temp_file("config.yml", orvel::fuzz::as_text(data, text_size));
  std::expected<orvel::RetargetingConfig, std::string> config =
      orvel::RetargetingConfig::load_from_file(path);
  if (!config) return 0;
  config->urdf_path = kHand;
  const std::size_t vectors = vector_count(*config);
  try {
    std::expected<orvel::SeqRetargeting, std::string> retargeting =
        orvel::RetargetingConfig::build(std::move(*config));
    if (!retargeting) return 0;
    run_calls(*retargeting, vectors, calls);
  } catch (const orvel::AbortError&) {
  }
  return 0;
}
