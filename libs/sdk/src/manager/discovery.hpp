#pragma once
// The client's discovery as the manager uses it, kept apart from the client's connection headers.

#include <vector>

#include "zarn/client/discovery_record.hpp"

namespace zarn::sdk {

// Every route of the host (USB serial ports, UDP broadcast, devices shared over Zenoh).
std::vector<client::DiscoveryRecord> discover_all();
// One record per serial number, a direct one preferred over a "zenoh://" one; records without one kept.
std::vector<client::DiscoveryRecord> dedupe_by_serial(std::vector<client::DiscoveryRecord> records);

}  // namespace zarn::sdk
