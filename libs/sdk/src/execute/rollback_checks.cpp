/*
 * Holds the small decisions of a rollback, from the choice of nodes to the meaning of a health
 * code, which the entry and the flow share.
 */
#include "zarn/sdk/execute/rollback_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"

namespace zarn::sdk {

std::expected<std::uint32_t, SdkError> rollback_slave_bitmap(std::optional<std::uint32_t> explicit_bitmap,
                                                             std::uint32_t online) {
  // An explicit 0 is returned as it is and makes run_rollback skip the slave phase, while 0
  // derived from the online nodes is an error.
  if (explicit_bitmap) return *explicit_bitmap;
  const std::uint32_t bitmap = online & kAllNodesBitmap;
  if (bitmap == 0) return std::unexpected(SdkError::internal("No modules are online; nothing to roll back."));
  return bitmap;
}

std::expected<void, SdkError> check_explicit_slave_bitmap(std::uint32_t bitmap) {
  if ((bitmap & ~kAllNodesBitmap) == 0) return {};
  return std::unexpected(SdkError::invalid_config(
      fmt::format("slave_bitmap 0x{:08X} names nodes outside the hand (bits 25-31)", bitmap)));
}

std::expected<bool, SdkError> hand_has_tactile_modules(const Device& device) {
  auto flags = fingertip_tactile_online(device);
  if (!flags) return std::unexpected(std::move(flags.error()));
  return std::ranges::any_of(flags->online, [](bool on) { return on; });
}

std::optional<std::uint8_t> slave_phase_percent(std::uint8_t done, std::uint8_t total) {
  if (total == 0) return std::nullopt;
  // Maps the phase onto 10 to 70 percent: 3 of 8 gives 10 + 180 / 8 = 32, and a done count above
  // total is held at 70.
  return static_cast<std::uint8_t>(10 + std::min(done, total) * 60 / total);
}

std::optional<std::string_view> health_label(std::uint8_t code) {
  // Codes 0, 6 and 7 have no label, so a caller must rule them out before dereferencing the
  // result; every other code has one.
  switch (code) {
    case 1: return "Ok";
    case 2: return "NodesOffline";
    case 3: return "VersionAnomaly";
    case 4: return "RolledBack";
    case 5: return "RollbackFailed";
    case 0:
    case 6:
    case 7: return std::nullopt;
    default: return "Unknown";
  }
}

}  // namespace zarn::sdk
