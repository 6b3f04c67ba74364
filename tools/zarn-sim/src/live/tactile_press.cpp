/*
 * Turns the text of a press into a zone index and a pressure, and adds that pressure to every cell
 * of that zone.
 */
#include "live/tactile_press.hpp"

#include <charconv>
#include <cmath>

namespace zarn::sim {
namespace {
// A name's position is the zone index add_press uses, so "thumb" gives 1; the order must stay that
// of the zones.
constexpr std::array<std::string_view, live::kZones> kZoneNames = {"palm", "thumb", "index", "middle", "ring", "pinky"};
}

std::expected<std::optional<TactilePress>, std::string> parse_tactile_press(std::string_view text) {
  if (text == "off") return std::nullopt;
  const auto blank = text.find(' ');
  const std::string_view zone = text.substr(0, blank);
  std::size_t index = 0;
  while (index < kZoneNames.size() && kZoneNames[index] != zone) ++index;
  if (index == kZoneNames.size()) {
    return std::unexpected("unknown tactile zone '" + std::string(zone) +
                           "' (expected palm, thumb, index, middle, ring or pinky)");
  }
  const std::string_view value = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
  float kpa = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kpa);
  // All the text after the first blank must be one finite number: "palm 5" gives zone 0 and 5 kPa,
  // while "palm", "palm 5x" and "palm inf" are refused.
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(kpa)) {
    return std::unexpected("expected ZONE KPA or off, got '" + std::string(text) + "'");
  }
  return TactilePress{index, kpa};
}

}  // namespace zarn::sim

namespace zarn::sim::live {

void add_press(std::array<std::vector<float>, kZones>& zones, const TactilePress& press) {
  if (press.zone >= kZones) return;
  for (float& v : zones[press.zone]) v += press.kpa;
}

}  // namespace zarn::sim::live
