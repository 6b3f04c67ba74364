#pragma once
// The communication-diagnostics snapshot of a device: what its 1 s poll of "comm_diag/hand" last saw, with the
// host-side loss over the last interval. One slot per device name, process-wide, never removed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {

inline constexpr std::string_view kCommDiagPath = "comm_diag/hand";

struct CommDiagSnapshot {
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

}  // namespace zarn::sdk
