#include "zarn/client/discovery/zenoh_scan.hpp"

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/scan.hpp"
#include "zarn/client/error.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {

std::expected<std::shared_ptr<rt::Runtime>, rt::RuntimeError> build_zenoh_scan_runtime() {
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "zenoh-scan";
  return rt::Runtime::multi_thread(std::move(o));
}

asio::awaitable<std::vector<DiscoveryRecord>> scan_zenoh() {
  const auto unavailable = ClientError::unsupported("no Zenoh session in this build");
  rt::log::debug(kDiscoveryLogTarget, "scan_zenoh: zenoh session unavailable: {}", unavailable.to_string());
  co_return std::vector<DiscoveryRecord>{};
}

std::vector<DiscoveryRecord> zenoh_scan_thread() {
  auto runtime = build_zenoh_scan_runtime();
  if (!runtime) {
    rt::log::warn(kDiscoveryLogTarget, "scan_zenoh: failed to build runtime: {}", rt::to_string(runtime.error()));
    return {};
  }
  auto records = (*runtime)->block_on(scan_zenoh());
  (*runtime)->shutdown(std::chrono::milliseconds(1000));
  return records;
}

}  // namespace zarn::client
