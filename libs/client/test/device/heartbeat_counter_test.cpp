/*
 * Feeds HeartbeatCounter hand-made outcomes, with no device, connection or timer, and looks at the
 * returned cycle, the failure count and the captured log. One call records an outcome, another
 * compares the count so far with a timeout count, and a third clears the count when a shared
 * atomic flag is set. The tests depend on call order: two recorded time-outs bring the count to 2
 * before the behaviour under test, and the log capture opens after them so that their warnings
 * stay out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zarn/client/device/heartbeat_counter.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace log = rt::log;
constexpr const char* kHeartbeatCounterDevice = "zarn_client::device";

// Status low byte first, then 0x01: status(12) gives 0C 00 01. The two-byte shorty lacks the third
// byte and must fail to parse.
Bytes status(std::uint16_t s) { return {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8), 0x01}; }

TEST(HeartbeatCounter, EachOutcomeAndItsRecord) {
  const Bytes ok = status(0), busy = status(12), internal = status(22), expired = status(7), not_found = status(17),
              invalid = status(18), shorty{0, 0};
  struct Case {
    HeartbeatOutcome outcome;
    bool success;
    std::uint32_t failures_after;  // from 2 before
    // Stays empty even when the third failure of three is recorded: record does not end the
    // session on the count, check_threshold does.
    std::optional<DisconnectReason> end;
    log::Level level;
    // Empty means that nothing at all may be logged; level is then not looked at.
    std::string record;
  };
  const Case cases[] = {
      {HeartbeatOutcome::elapsed(), false, 3, std::nullopt, log::Level::Warn, "Heartbeat timeout (3/3)"},
      {HeartbeatOutcome::failed(ClientError::of(ClientError::Kind::Disconnected)), false, 3, std::nullopt,
       log::Level::Warn, "Heartbeat failed (3/3): error=Disconnected"},
      {HeartbeatOutcome::replied(shorty), false, 3, std::nullopt, log::Level::Warn,
       "Failed to parse heartbeat response: DeserializeError"},
      {HeartbeatOutcome::replied(ok), true, 0, std::nullopt, log::Level::Warn, ""},
      {HeartbeatOutcome::replied(busy), false, 3, std::nullopt, log::Level::Warn,
       "Heartbeat rejected: status=Device busy (0x000C)"},
      {HeartbeatOutcome::replied(internal), false, 3, std::nullopt, log::Level::Warn,
       "Heartbeat rejected: status=Internal error (0x0016)"},
      {HeartbeatOutcome::replied(expired), false, 2, DisconnectReason::SessionInvalid, log::Level::Error,
       "Session invalid (Session expired), disconnecting device immediately"},
      {HeartbeatOutcome::replied(not_found), false, 2, DisconnectReason::SessionInvalid, log::Level::Error,
       "Session invalid (Session not found), disconnecting device immediately"},
      {HeartbeatOutcome::replied(invalid), false, 2, DisconnectReason::SessionInvalid, log::Level::Error,
       "Session invalid (Invalid session), disconnecting device immediately"},
  };
  for (const auto& c : cases) {
    // A fresh counter at 2 failures tells the three results apart: a counted failure gives 3, a
    // success 0, and a session-ending status leaves 2.
    HeartbeatCounter hb;
    hb.record(HeartbeatOutcome::elapsed(), 3);
    hb.record(HeartbeatOutcome::elapsed(), 3);
    log::Capture cap;
    const auto cycle = hb.record(c.outcome, 3);
    EXPECT_EQ(cycle.success, c.success) << c.record;
    EXPECT_EQ(cycle.end, c.end) << c.record;
    EXPECT_EQ(hb.failures(), c.failures_after) << c.record;
    if (c.record.empty()) {
      EXPECT_TRUE(cap.records().empty());
    } else {
      EXPECT_TRUE(cap.contains(c.level, kHeartbeatCounterDevice, c.record)) << c.record;
    }
  }
}

TEST(HeartbeatCounter, ThresholdIsTheLiveCountAndZeroCountsAsOne) {
  HeartbeatCounter hb;
  EXPECT_EQ(hb.check_threshold(0), std::nullopt);  // a healthy session survives a count of 0
  hb.record(HeartbeatOutcome::elapsed(), 3);
  hb.record(HeartbeatOutcome::elapsed(), 3);
  EXPECT_EQ(hb.check_threshold(3), std::nullopt);
  log::Capture cap;
  // The same 2 failures passed a count of 3 just above, so the limit is the one given now and not
  // the 3 given to record.
  EXPECT_EQ(hb.check_threshold(2), DisconnectReason::HeartbeatTimeout);
  EXPECT_TRUE(
      cap.contains(log::Level::Error, kHeartbeatCounterDevice, "Heartbeat timeout: 2 consecutive failures, disconnecting device"));
  EXPECT_EQ(hb.check_threshold(0), DisconnectReason::HeartbeatTimeout);
  EXPECT_EQ(effective_timeout_count(0), 1u);
  EXPECT_EQ(effective_timeout_count(5), 5u);
}

TEST(HeartbeatCounter, ResetFlagIsConsumedOnce) {
  HeartbeatCounter hb;
  std::atomic<bool> flag{false};
  hb.record(HeartbeatOutcome::elapsed(), 3);
  hb.record(HeartbeatOutcome::elapsed(), 3);
  hb.consume_reset(flag, false);
  EXPECT_EQ(hb.failures(), 2u);
  flag = true;
  log::Capture cap;
  hb.consume_reset(flag, true);
  EXPECT_EQ(hb.failures(), 0u);
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(cap.contains(log::Level::Info, kHeartbeatCounterDevice,
                           "Heartbeat failures reset by set_session_timeout_count (before threshold check)"));
  flag = true;
  hb.consume_reset(flag, false);
  // The text matches both records, the first of which goes on with "(before threshold check)". The
  // second reset is logged although the count was already 0.
  EXPECT_EQ(cap.count(log::Level::Info, kHeartbeatCounterDevice, "Heartbeat failures reset by set_session_timeout_count"), 2u);
}

}  // namespace
}  // namespace zarn::client
