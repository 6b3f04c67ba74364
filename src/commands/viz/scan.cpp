/*
 * Scans for devices and narrows the rows to the two kinds that can be shown, turning both a failed
 * scan and an empty result into an error. A caller that gets a list can therefore rely on at least
 * one row.
 */
#include "commands/viz/scan.hpp"

#include <algorithm>

#include "console/spinner.hpp"
#include "device/device_type.hpp"

namespace zarn::cli::viz {

std::vector<device::DiscoveredDevice> viz_candidates(std::span<const device::DiscoveredDevice> scanned) {
  const std::string_view glove = device::device_type_name(1);
  const std::string_view hand2 = device::device_type_name(2);
  std::vector<device::DiscoveredDevice> kept;
  for (const auto& row : scanned) {
    if (row.device_type != glove && row.device_type != hand2) continue;
    // The first row with a given serial number wins, and later ones are dropped whatever else they
    // hold.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.sn == row.sn; })) continue;
    kept.push_back(row);
  }
  return kept;
}

std::expected<std::vector<device::DiscoveredDevice>, Error> scan_viz_devices(device::DeviceScanner& scanner,
                                                                             OutputMode mode) {
  auto spinner = console::new_spinner(is_machine(mode), "scanning for Zarn Hand 2 and Zarn Glove devices...");
  auto scanned = device::scan_devices(scanner);
  // Cleared before the result is checked, so the spinner is gone on failure too.
  spinner.finish_and_clear();
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto kept = viz_candidates(*scanned);
  if (kept.empty()) return std::unexpected(Error("no Zarn Hand 2 or Zarn Glove device found"));
  return kept;
}

}  // namespace zarn::cli::viz
