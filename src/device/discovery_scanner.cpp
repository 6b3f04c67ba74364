#include "device/discovery_scanner.hpp"

#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::device {

std::expected<std::vector<ScannedDevice>, sdk::SdkError> DiscoveryScanner::aggregate_scan() {
  auto records = rt::block_in_place([&] { return client::discovery_scan(options_); });
  if (!records) return std::unexpected(sdk::SdkError::internal(std::string(rt::to_string(records.error()))));
  std::vector<ScannedDevice> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(scanned_device(r));
  return out;
}

}  // namespace zarn::cli::device
