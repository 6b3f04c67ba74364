#pragma once
// The devices `viz` can show: a scan under its spinner, kept to gloves and ZH2 hands, each serial number once.

#include <expected>
#include <span>
#include <vector>

#include "console/output_mode.hpp"
#include "device/manager.hpp"
#include "device/select.hpp"
#include "error/error.hpp"

namespace zarn::cli::viz {

// Gloves and ZH2 hands in scan order, a serial number already kept dropped.
std::vector<device::DiscoveredDevice> viz_candidates(std::span<const device::DiscoveredDevice> scanned);

// Fails with "no Zarn Hand 2 or Zarn Glove device found" when the scan keeps nothing.
std::expected<std::vector<device::DiscoveredDevice>, Error> scan_viz_devices(device::DeviceScanner& scanner,
                                                                             OutputMode mode);

}  // namespace zarn::cli::viz
