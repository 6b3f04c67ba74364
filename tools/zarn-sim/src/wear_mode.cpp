#include "zarn/sim/wear_mode.hpp"

#include <algorithm>
#include <cstdint>

namespace zarn::sim {
namespace {

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

}  // namespace

std::expected<WearMode, std::string> parse_wear_mode(std::string_view text) {
  const std::size_t blank = text.find(' ');
  const std::string_view kind = text.substr(0, blank);
  std::string_view name = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
  while (name.starts_with(' ')) name.remove_prefix(1);
  if (kind == "cycle" && name.empty()) return WearMode{};
  if (kind == "hold") {
    if (std::ranges::find(kWearPoses, name) == kWearPoses.end()) {
      return std::unexpected("unknown pose '" + std::string(name) + "': expected " + joined(kWearPoses));
    }
    return WearMode{WearMode::Kind::Hold, std::string(name)};
  }
  if (kind == "motion") {
    if (std::ranges::find(kWearMotions, name) == kWearMotions.end()) {
      return std::unexpected("unknown motion '" + std::string(name) + "': expected " + joined(kWearMotions));
    }
    return WearMode{WearMode::Kind::Motion, std::string(name)};
  }
  return std::unexpected("expected cycle, hold POSE or motion NAME, got '" + std::string(text) + "'");
}

std::string wear_modes_help() {
  return "  cycle         the hand opens and closes on its own (the default)\n"
         "  hold POSE     takes and holds POSE: " + joined(kWearPoses) + "\n"
         "  motion NAME   repeats NAME: " + joined(kWearMotions) + "\n";
}

}  // namespace zarn::sim
