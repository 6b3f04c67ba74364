/*
 * Turns fault descriptions in text into structs and applies them in place to sensor frames. The
 * parsers return either a complete fault or a message that quotes the input. The apply functions
 * rely on what the parsers enforce: a nonzero `every`, and rows and columns within the grid.
 * Frames too small for an EMF fault, or of another size than the tactile grid, are left as they
 * are.
 */
#include "zarn/sim/sensor_faults.hpp"

#include <charconv>

#include "zarn/sim/emf_synth.hpp"

namespace zarn::sim {
namespace {

constexpr std::uint32_t kRows = 24;
constexpr std::uint32_t kCols = 31;
constexpr std::size_t kEmfBlock = 18;  // nine amplitudes, then nine phases, per finger

// The whole text has to be a decimal number: from_chars stops at the first foreign character, so
// "12x" fails the end check, and a sign, a space or a value beyond 32 bits fails too.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::expected<EmfFault, std::string> parse_emf_fault(std::string_view text) {
  const std::string bad = "expected FINGER:row|col|all[:N] (thumb..pinky or 0..4), got '" + std::string(text) + "'";
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::unexpected(bad);
  auto finger = parse_emf_finger(text.substr(0, first));
  if (!finger) return std::unexpected(bad);
  std::string_view rest = text.substr(first + 1);
  std::uint32_t every = 1;
  // For "index:row:5" the rest is "row:5", which splits into the part "row" and every = 5. A third
  // colon would stay in the number and be rejected. Zero is refused because apply_emf_faults takes
  // seq modulo this value.
  if (const auto second = rest.find(':'); second != std::string_view::npos) {
    if (!parse_u32(rest.substr(second + 1), every) || every == 0) return std::unexpected(bad);
    rest = rest.substr(0, second);
  }
  EmfFault fault{.finger = *finger, .part = EmfFault::Part::All, .every = every};
  if (rest == "row") fault.part = EmfFault::Part::Row;
  else if (rest == "col") fault.part = EmfFault::Part::Col;
  else if (rest != "all") return std::unexpected(bad);
  return fault;
}

std::expected<TactileFault, std::string> parse_tactile_fault(std::string_view text) {
  const std::string bad = "expected high:R,C, row:R or col:C (rows 0..23, columns 0..30), got '" + std::string(text) + "'";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(bad);
  const std::string_view kind = text.substr(0, colon);
  const std::string_view where = text.substr(colon + 1);
  TactileFault fault;
  if (kind == "high") {
    const auto comma = where.find(',');
    // The order matters: row and column are compared with the grid only after both have parsed.
    if (comma == std::string_view::npos || !parse_u32(where.substr(0, comma), fault.row) ||
        !parse_u32(where.substr(comma + 1), fault.col) || fault.row >= kRows || fault.col >= kCols) {
      return std::unexpected(bad);
    }
    fault.kind = TactileFault::Kind::High;
  } else if (kind == "row") {
    if (!parse_u32(where, fault.row) || fault.row >= kRows) return std::unexpected(bad);
    fault.kind = TactileFault::Kind::Row;
  } else if (kind == "col") {
    if (!parse_u32(where, fault.col) || fault.col >= kCols) return std::unexpected(bad);
    fault.kind = TactileFault::Kind::Col;
  } else {
    return std::unexpected(bad);
  }
  return fault;
}

void apply_emf_faults(std::span<float> data, std::span<const EmfFault> faults, std::uint32_t seq) {
  for (const auto& fault : faults) {
    // With every = 3 the fault strikes frames 0, 3, 6 and so on; with 1 it strikes each frame.
    if (seq % fault.every != 0) continue;
    const std::size_t base = kEmfBlock * fault.finger;
    // Only the nine amplitudes need to fit, since the phases behind them are not touched. Finger 2
    // starts at 36 and needs at least 45 values.
    if (base + 9 > data.size()) continue;
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        const bool hit = fault.part == EmfFault::Part::All || (fault.part == EmfFault::Part::Row && r == 0) ||
                         (fault.part == EmfFault::Part::Col && c == 0);
        if (hit) data[base + 3 * r + c] = 0.0F;
      }
    }
  }
}

void apply_tactile_faults(std::span<float> grid, std::span<const TactileFault> faults) {
  if (grid.size() != static_cast<std::size_t>(kRows) * kCols) return;
  for (const auto& fault : faults) {
    // Cells are stored row by row, so row 2, column 5 is 2 * 31 + 5 = 67. Faults apply in list
    // order, and where two meet the later one decides the cell.
    switch (fault.kind) {
      case TactileFault::Kind::High: grid[fault.row * kCols + fault.col] = 1.0F; break;
      case TactileFault::Kind::Row:
        for (std::uint32_t c = 0; c < kCols; ++c) grid[fault.row * kCols + c] = 0.0F;
        break;
      case TactileFault::Kind::Col:
        for (std::uint32_t r = 0; r < kRows; ++r) grid[r * kCols + fault.col] = 0.0F;
        break;
    }
  }
}

}  // namespace zarn::sim
