/*
 * Passes the manager's scan and per-serial deduplication straight to the client library, adding no
 * filtering, caching or error handling of its own.
 */
#include "manager/discovery.hpp"

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/scan.hpp"

namespace zarn::sdk {

std::vector<client::DiscoveryRecord> discover_all() { return client::discovery_scan(); }

std::vector<client::DiscoveryRecord> dedupe_by_serial(std::vector<client::DiscoveryRecord> records) {
  return client::dedupe_discovered(std::move(records));
}

}  // namespace zarn::sdk
