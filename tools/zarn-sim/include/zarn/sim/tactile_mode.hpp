#pragma once
// What a glove's tactile frames look like: the layout of its firmware (the current 744-value grid, a legacy
// 768-value one, or lengths no firmware has) and their values (the live hand's pressures, or a ramp in which
// the value of zone z at position i is 1000·z + i, without noise).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>

namespace zarn::sim {

enum class TactileLayout : std::uint8_t { Current, Legacy, Corrupt };
enum class TactilePattern : std::uint8_t { Live, Ramp };

// A known press on top of the hand's own pattern: a constant pressure added to every cell of one zone.
struct TactilePress {
  std::size_t zone = 0;  // palm 0, thumb 1, index 2, middle 3, ring 4, pinky 5
  float kpa = 0;
  friend bool operator==(const TactilePress&, const TactilePress&) = default;
};

// "<zone> <kPa>" with a zone palm, thumb, index, middle, ring or pinky; "off" is no press (none).
std::expected<std::optional<TactilePress>, std::string> parse_tactile_press(std::string_view text);

// "current", "legacy", "corrupt"; "live", "ramp".
std::optional<TactileLayout> parse_tactile_layout(std::string_view text);
std::optional<TactilePattern> parse_tactile_pattern(std::string_view text);

}  // namespace zarn::sim
