#pragma once
// The wait for the device to write and verify a transferred image: "upgrade_status" polled by GET, each state
// judged, and a device that stays silent or idle judged by how long it has been so.
//
//   auto reboot = co_await poll_device_processing(ctx, true);   // true: a reboot follows; false: done without one

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

// A judgement's outcome: none while undecided; otherwise true (a reboot follows), false (finished without one) or
// the failure.
using ProcessingDecision = std::optional<std::expected<bool, SdkError>>;

// What one processing wait has seen so far.
struct ProcessingTracker {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> last_progress;
  std::uint32_t failures = 0;  // consecutive
  bool saw_status = false;     // a status was decoded
  bool had_progress = false;   // Receiving or Upgrading was seen
  bool had_failure = false;    // a poll failed
};

// One status, with the base percentage of the phase; `report_done` reports the finish without reboot.
ProcessingDecision handle_upgrade_status(const UpgradeContext& context, const core::schemas::UpgradeStatusResponse& status,
                                         std::uint8_t base, bool report_done);
// The silence judgement once processing_idle_timeout_ms has passed without progress.
ProcessingDecision check_upgrade_started(const UpgradeContext& context, const ProcessingTracker& tracker,
                                         ProcessingTracker::Clock::time_point now);
asio::awaitable<std::expected<bool, SdkError>> poll_device_processing(UpgradeContext& context, bool report_done);

}  // namespace zarn::sdk
