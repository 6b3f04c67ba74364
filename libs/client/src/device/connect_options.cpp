#include "zarn/client/device/connect_options.hpp"

#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {

std::expected<ConnectOptions, ClientError> set_auto_time_sync_interval(
    ConnectOptions options, std::optional<std::chrono::nanoseconds> interval) {
  using namespace std::chrono_literals;
  if (interval) {
    if (*interval == 0ns) {
      return std::unexpected(
          ClientError::invalid_config("auto_time_sync_interval cannot be zero; use None to disable"));
    }
    if (*interval < 100ms) {
      return std::unexpected(ClientError::invalid_config("auto_time_sync_interval must be >= 100ms"));
    }
    if (*interval > 3600s) {
      rt::log::warn("zarn_client::device",
                    "auto_time_sync_interval = {}, > 1h. Device clock may drift noticeably between syncs.",
                    duration_debug(*interval));
    }
  }
  options.auto_time_sync_interval = interval;
  return options;
}

std::uint64_t retransmission_period_ms(const ConnectOptions& options) {
  return options.request_timeout_ms / (static_cast<std::uint64_t>(options.max_retries) + 1);
}

}  // namespace zarn::client
