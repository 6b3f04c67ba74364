#pragma once
// The communication-diagnostics snapshot of a device: what its 1 s poll of "comm_diag/hand" last saw, with the
// host-side loss over the last interval. One slot per device name, process-wide, never removed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::client {
class ClientDevice;
}

namespace zarn::sdk {

inline constexpr std::string_view kCommDiagPath = "comm_diag/hand";

// The native message layer's counters at a poll.
struct LinkCounters {
  std::uint64_t requests = 0;
  std::uint64_t retries = 0;
  std::uint64_t timeouts = 0;
  bool operator==(const LinkCounters&) const = default;
};

struct CommDiagSnapshot {
  std::optional<LinkCounters> link_counters;  // none off the native path
  bool payload_present = false;  // some poll has succeeded
  core::schemas::HandCommunicationDiagnostics diagnostics{};
  std::optional<std::chrono::system_clock::time_point> last_success;
  std::uint16_t failed_polls = 0;  // saturating
  StreamStatsTotals stream_totals{};
  std::uint16_t host_loss = 0;  // missed frames over the last interval, in 1/10000
  bool operator==(const CommDiagSnapshot&) const = default;
};

// One poll's outcome folded into the snapshot: a failed poll counts (saturating at 65535), a success keeps the
// payload and its time; then the host loss against the previous totals, and the totals are remembered.
void comm_diag_record_poll(CommDiagSnapshot& snapshot,
                           const std::optional<core::schemas::HandCommunicationDiagnostics>& polled,
                           std::chrono::system_clock::time_point now, const StreamStatsTotals& totals);

// The device's latest snapshot; none before its first poll.
std::optional<CommDiagSnapshot> comm_diag_snapshot(std::string_view device_name);
// Writes a device's snapshot into its slot (the poll task's side).
void store_comm_diag_snapshot(std::string_view device_name, const CommDiagSnapshot& snapshot);

// Starts the device's 1 s poll of "comm_diag/hand" on the runtime that serves it, when the device allows GET of
// that resource. A poll still running for this same client device is left alone; one for another is stopped.
void start_comm_diag_poll(const std::shared_ptr<client::ClientDevice>& device);
// Takes the device's poll task out of its slot and stops it (2 s at most); the snapshot stays.
void stop_comm_diag_task(std::string_view device_name);

}  // namespace zarn::sdk
