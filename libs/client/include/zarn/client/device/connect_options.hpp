#pragma once
// The options of a native device connection, with their defaults in place.
//
//   ConnectOptions o;                                            // 30 s auto sync, 3500 ms, 3, 1000 ms, 3
//   auto v = set_auto_time_sync_interval(o, std::chrono::seconds(5));   // InvalidConfig under 100 ms
//   auto off = set_auto_time_sync_interval(o, std::nullopt);             // no automatic time sync

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "zarn/client/error.hpp"

namespace zarn::client {

struct ConnectOptions {
  // Period of the automatic time-sync task; absent: no task.
  std::optional<std::chrono::nanoseconds> auto_time_sync_interval = std::chrono::seconds(30);
  // How long one request waits for its reply; also the basis of the retransmission period.
  std::uint64_t request_timeout_ms = 3500;
  // How often an unanswered request is retransmitted.
  std::uint32_t max_retries = 3;
  // The heartbeat interval asked for in HELLO.
  std::uint16_t heartbeat_interval_ms = 1000;
  // The heartbeat failure threshold asked for in HELLO and used by the heartbeat task.
  std::uint8_t session_timeout_count = 3;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

// The options with the automatic time-sync interval set: zero and anything under 100 ms are refused
// (InvalidConfig); over an hour is taken with a warning; absent switches the task off.
std::expected<ConnectOptions, ClientError> set_auto_time_sync_interval(ConnectOptions options,
                                                                       std::optional<std::chrono::nanoseconds> interval);

// The fixed retransmission period the message layer derives: request_timeout_ms / (max_retries + 1).
std::uint64_t retransmission_period_ms(const ConnectOptions& options);

}  // namespace zarn::client
