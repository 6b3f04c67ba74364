#include "zarn/client/device/heartbeat_counter.hpp"

#include "zarn/core/payload.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr const char* kHeartbeatCounterTarget = "zarn_client::device";

bool ends_session(core::StatusCode c) {
  return c == core::StatusCode::SessionExpired || c == core::StatusCode::SessionNotFound ||
         c == core::StatusCode::InvalidSession;
}

}  // namespace

HeartbeatCounter::Cycle HeartbeatCounter::record(const HeartbeatOutcome& outcome, std::uint32_t threshold) {
  switch (outcome.kind) {
    case HeartbeatOutcome::Kind::Elapsed:
      ++failures_;
      log::warn(kHeartbeatCounterTarget, "Heartbeat timeout ({}/{})", failures_, threshold);
      return {};
    case HeartbeatOutcome::Kind::Failed:
      ++failures_;
      log::warn(kHeartbeatCounterTarget, "Heartbeat failed ({}/{}): error={}", failures_, threshold, outcome.error.debug());
      return {};
    case HeartbeatOutcome::Kind::Replied:
      break;
  }
  // The reply's type is not looked at: any reply to the heartbeat's seq is the device's answer.
  const auto head = core::parse_reply_status(outcome.payload);
  if (!head) {
    ++failures_;
    log::warn(kHeartbeatCounterTarget, "Failed to parse heartbeat response: {}", core::debug_name(core::FrameError::DeserializeError));
    return {};
  }
  if (head->status == 0) {
    failures_ = 0;
    return {true, std::nullopt};
  }
  const core::StatusCode code = core::status_code_from_u16(head->status);
  log::warn(kHeartbeatCounterTarget, "Heartbeat rejected: status={} (0x{:04X})", core::to_string(code), head->status);
  if (ends_session(code)) {
    log::error(kHeartbeatCounterTarget, "Session invalid ({}), disconnecting device immediately", core::to_string(code));
    return {false, DisconnectReason::SessionInvalid};
  }
  ++failures_;
  return {};
}

void HeartbeatCounter::consume_reset(std::atomic<bool>& reset_flag, bool before_threshold_check) {
  if (!reset_flag.exchange(false)) return;
  if (before_threshold_check) {
    log::info(kHeartbeatCounterTarget, "Heartbeat failures reset by set_session_timeout_count (before threshold check)");
  } else {
    log::info(kHeartbeatCounterTarget, "Heartbeat failures reset by set_session_timeout_count");
  }
  failures_ = 0;
}

std::optional<DisconnectReason> HeartbeatCounter::check_threshold(std::uint32_t live_count) const {
  if (failures_ < effective_timeout_count(live_count)) return std::nullopt;
  log::error(kHeartbeatCounterTarget, "Heartbeat timeout: {} consecutive failures, disconnecting device", failures_);
  return DisconnectReason::HeartbeatTimeout;
}

}  // namespace zarn::client
