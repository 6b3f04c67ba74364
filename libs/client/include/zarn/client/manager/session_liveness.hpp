#pragma once
// The liveness settings of a device's native session: the heartbeat interval and how many missed
// heartbeats end it. The firmware-upgrade executor raises the count while a device flashes and sets it back
// afterwards. Devices without a native session answer 0 and ignore a new count. Also the session's request
// counts, which the SDK's communication diagnostics report.

#include <cstdint>
#include <optional>

#include "zarn/client/manager/client_device.hpp"

namespace zarn::client {

std::uint16_t session_interval_ms(const ClientDevice& device);
std::uint32_t session_timeout_count(const ClientDevice& device);
// The heartbeat zeroes its failures before it compares them with the new count.
void set_session_timeout_count(const ClientDevice& device, std::uint32_t count);
// Interval times count.
std::uint64_t session_timeout_ms(const ClientDevice& device);

// What the message actor counted: request frames sent, sent again, and given up without a reply.
struct RequestCounters {
  std::uint64_t rpc_total = 0;
  std::uint64_t rpc_retries = 0;
  std::uint64_t rpc_timeouts = 0;

  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};
// A native session's counts (kept after it has ended); nothing for other backends.
std::optional<RequestCounters> request_counters(const ClientDevice& device);

}  // namespace zarn::client
