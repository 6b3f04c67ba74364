#pragma once
// The heartbeat's loss counting, apart from its timing: what one cycle's outcome does to the count of
// consecutive failures, and when the session is to be declared lost. The heartbeat task drives it.
//
//   HeartbeatCounter c;
//   auto cycle = c.record(HeartbeatOutcome::elapsed(), threshold);   // WARN "Heartbeat timeout (1/3)"
//   if (cycle.end) ...SessionInvalid: the device rejected the session...
//   if (auto lost = c.check_threshold(threshold)) ...HeartbeatTimeout...

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "zarn/client/error.hpp"

namespace zarn::client {

struct HeartbeatOutcome {
  enum class Kind : std::uint8_t { Elapsed, Failed, Replied };
  Kind kind = Kind::Elapsed;
  ClientError error;                      // Failed
  std::span<const std::uint8_t> payload;  // Replied

  static HeartbeatOutcome elapsed() { return {}; }
  static HeartbeatOutcome failed(ClientError e) { return {Kind::Failed, std::move(e), {}}; }
  static HeartbeatOutcome replied(std::span<const std::uint8_t> p) { return {Kind::Replied, {}, p}; }
};

// A granted or configured count of 0 would end a healthy session after its first cycle: it counts as 1.
constexpr std::uint32_t effective_timeout_count(std::uint32_t count) { return count == 0 ? 1 : count; }

class HeartbeatCounter {
 public:
  struct Cycle {
    bool success = false;
    std::optional<DisconnectReason> end;  // set when the session is to end at once
  };

  // Counts one outcome and writes its record. `threshold` is shown in the records.
  Cycle record(const HeartbeatOutcome& outcome, std::uint32_t threshold);
  // Zeroes the count when set_session_timeout_count asked for it (the flag is consumed).
  void consume_reset(std::atomic<bool>& reset_flag, bool before_threshold_check);
  // HeartbeatTimeout (with its record) once the failures reach the live count.
  std::optional<DisconnectReason> check_threshold(std::uint32_t live_count) const;

  std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t failures_ = 0;
};

}  // namespace zarn::client
