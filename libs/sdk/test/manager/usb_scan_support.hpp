#pragma once
// The USB route of discovery over simulators' pseudo-terminals, kept apart from the client's connection headers.

#include <string>
#include <vector>

#include "zarn/client/discovery_record.hpp"

namespace zarn::sdk::test {

// Probes each path as a USB serial port of the devices' vendor and product ids.
std::vector<client::DiscoveryRecord> usb_scan_of(const std::vector<std::string>& pty_paths);

}  // namespace zarn::sdk::test
