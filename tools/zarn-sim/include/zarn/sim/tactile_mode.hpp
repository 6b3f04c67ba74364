#pragma once
// What a glove's tactile frames look like: the layout of its firmware (the current 744-value grid, a legacy
// 768-value one, or lengths no firmware has) and their values (the live hand's pressures, or a ramp in which
// the value of zone z at position i is 1000·z + i, without noise).

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::sim {

enum class TactileLayout : std::uint8_t { Current, Legacy, Corrupt };
enum class TactilePattern : std::uint8_t { Live, Ramp };

// "current", "legacy", "corrupt"; "live", "ramp".
std::optional<TactileLayout> parse_tactile_layout(std::string_view text);
std::optional<TactilePattern> parse_tactile_pattern(std::string_view text);

}  // namespace zarn::sim
