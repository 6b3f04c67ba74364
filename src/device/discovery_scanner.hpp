#pragma once
// The aggregate scan served by the client's discovery (USB serial probe, UDP broadcast, Zenoh), each of its
// records converted one to one into the SDK's scan record.

#include "device/manager.hpp"
#include "zarn/client/discovery/scan.hpp"

namespace zarn::cli::device {

class DiscoveryScanner final : public DeviceScanner {
 public:
  // Tests narrow the sources (loopback, a simulator's pty); the defaults scan the host.
  explicit DiscoveryScanner(client::DiscoveryOptions options = {}) : options_(std::move(options)) {}
  // Blocks for the whole scan (in place on a runtime worker). Discovery itself never fails.
  std::expected<std::vector<ScannedDevice>, sdk::SdkError> aggregate_scan() override;

 private:
  client::DiscoveryOptions options_;
};

}  // namespace zarn::cli::device
