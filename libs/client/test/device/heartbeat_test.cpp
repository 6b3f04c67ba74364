/*
 * Runs the heartbeat of a ProtocolConnection against a simulator on UDP loopback, with a short
 * granted interval so that a loss shows quickly. The usual path is to connect, install a
 * CallbackProbe, change the simulator's faults and wait for the reason the callback is given. The
 * results are then checked against the captured log, the session state and the frames the
 * simulator received. Setting the callback restarts the heartbeat, so where it stands relative to
 * the faults and the capture matters.
 */
#include <thread>

#include "support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

// The rule matches heartbeat requests alone, so connecting still works while it is in force.
// Without nth it answers one heartbeat after another with the same status, which the
// counted-failure test needs to reach three.
sim::Faults heartbeat_status(std::uint16_t status) {
  sim::ReplyRule r;
  r.request_type = msg::HEARTBEAT;
  r.status = status;
  sim::Faults f;
  f.rules = {r};
  return f;
}

// Called once the callback has been seen and without waiting for the state, so it relies on the
// session being cleared by the time the callback is told.
void expect_session_gone(ProtocolConnection& conn) {
  const SessionState s = conn.session_state();
  EXPECT_EQ(s.state, SessionPhase::Idle);
  EXPECT_EQ(s.session_id, 0u);
  EXPECT_EQ(s.established_at_ms, 0u);
  EXPECT_FALSE(s.identity.has_value());
  EXPECT_FALSE(conn.is_connected());
  EXPECT_EQ(conn.session_id(), std::nullopt);
}

TEST(Heartbeat, SilentDeviceIsDeclaredLostAfterTheCount) {
  auto sim = start_sim(Link::Udp, short_grant());
  ASSERT_TRUE(sim);
  auto conn = connect(*sim, Link::Udp);
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  CallbackProbe probe;
  conn->set_disconnect_callback(probe.callback());  // restarts the heartbeat with the callback
  log::Capture cap;

  // Taken before the fault is set, so the measured time can be a little too long but not too
  // short.
  const auto silent_at = std::chrono::steady_clock::now();
  sim::Faults f;
  f.silent = true;
  sim->set_faults(f);
  EXPECT_EQ(probe.wait(3s), DisconnectReason::HeartbeatTimeout);
  const auto took = std::chrono::steady_clock::now() - silent_at;
  EXPECT_GE(took, 250ms);  // three time-outs of one 100 ms interval each
  EXPECT_LT(took, 1500ms);

  for (const char* w : {"Heartbeat timeout (1/3)", "Heartbeat timeout (2/3)", "Heartbeat timeout (3/3)"}) {
    // Exactly one record per step shows that the count climbs by one each time and neither repeats
    // nor skips.
    EXPECT_EQ(cap.count(log::Level::Warn, kDevice, w), 1u) << w;
  }
  EXPECT_TRUE(
      cap.contains(log::Level::Error, kDevice, "Heartbeat timeout: 3 consecutive failures, disconnecting device"));
  expect_session_gone(*conn);
  // The task ends once the message layer has been told to stop, just after the callback.
  for (int i = 0; i < 50 && !cap.contains(log::Level::Debug, kDevice, "Heartbeat task stopped"); ++i) {
    // Polls for at most 50 x 10 ms, about half a second; the expectation after the loop decides
    // the result.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cap.contains(log::Level::Debug, kDevice, "Heartbeat task stopped"));

  // No session: an explicit exchange fails and sends nothing.
  sim->set_faults({});
  // With the faults lifted the device would answer again, so the error below comes from the
  // missing session and not from silence. Clearing the log makes the count cover this exchange
  // alone.
  sim->log().clear();
  EXPECT_EQ(conn->time_sync_exchange().error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(count_type(sim->log(), msg::TIME_SYNC), 0u);
}

TEST(Heartbeat, SessionStatusesEndTheSessionAtOnce) {
  struct Case {
    std::uint16_t status;
    const char* warning;
    const char* error;
  };
  const Case cases[] = {
      {7, "Heartbeat rejected: status=Session expired (0x0007)",
       "Session invalid (Session expired), disconnecting device immediately"},
      {17, "Heartbeat rejected: status=Session not found (0x0011)",
       "Session invalid (Session not found), disconnecting device immediately"},
      {18, "Heartbeat rejected: status=Invalid session (0x0012)",
       "Session invalid (Invalid session), disconnecting device immediately"},
  };
  for (const auto& c : cases) {
    // Each case ends its session, so each gets its own simulator and connection.
    auto sim = start_sim(Link::Udp, short_grant());
    ASSERT_TRUE(sim);
    auto conn = connect(*sim, Link::Udp);
    ASSERT_TRUE(conn.has_value());
    CallbackProbe probe;
    conn->set_disconnect_callback(probe.callback());
    log::Capture cap;
    sim->set_faults(heartbeat_status(c.status));
    EXPECT_EQ(probe.wait(2s), DisconnectReason::SessionInvalid) << c.status;
    // A single rejection is enough here; a second one would mean that the task had gone on after a
    // session-ending status.
    EXPECT_EQ(cap.count(log::Level::Warn, kDevice, c.warning), 1u) << c.status;
    EXPECT_TRUE(cap.contains(log::Level::Error, kDevice, c.error)) << c.status;
    EXPECT_FALSE(cap.contains(log::Level::Error, kDevice, "consecutive failures"));
    expect_session_gone(*conn);
  }
}

TEST(Heartbeat, OneReplacedWhileItsExchangeIsOutEndsWithoutActingOnTheReply) {
  auto sim = start_sim(Link::Udp, short_grant());
  ASSERT_TRUE(sim);
  // The connect's own first heartbeat is refused with a session-ending status, late.
  sim::Faults f = heartbeat_status(7);
  // Only the first heartbeat is refused. The new task's heartbeats get normal answers, so a
  // disconnect could come only from the old reply.
  f.rules[0].nth = 1;
  // Long enough for the callback to be set while the reply is out, yet below the 100 ms interval,
  // so the old exchange would not simply time out.
  f.rules[0].delay = 50ms;
  // Set before connecting, because the connect itself starts the first heartbeat.
  sim->set_faults(f);
  auto conn = connect(*sim, Link::Udp);
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  log::Capture cap;
  CallbackProbe probe;
  conn->set_disconnect_callback(probe.callback());  // replaces the heartbeat while that reply is out

  // About six intervals pass without a callback; nullopt is the probe's own time-out.
  EXPECT_EQ(probe.wait(600ms), std::nullopt);
  EXPECT_TRUE(conn->is_connected());
  EXPECT_EQ(cap.count(log::Level::Warn, kDevice, "Heartbeat rejected: status=Session expired (0x0007)"), 0u);
  EXPECT_EQ(cap.count(log::Level::Debug, kDevice, "Heartbeat task stopped"), 1u) << "the replaced one";
  EXPECT_GE(count_type(sim->log(), msg::HEARTBEAT), 3u) << "the new one runs on";
}

TEST(Heartbeat, OtherStatusesAreCountedAsFailures) {
  auto sim = start_sim(Link::Udp, short_grant());
  ASSERT_TRUE(sim);
  auto conn = connect(*sim, Link::Udp);
  ASSERT_TRUE(conn.has_value());
  CallbackProbe probe;
  conn->set_disconnect_callback(probe.callback());
  log::Capture cap;
  // Status 22 does not end the session by itself, so the disconnect comes from the count and its
  // reason is HeartbeatTimeout, not SessionInvalid.
  sim->set_faults(heartbeat_status(22));
  EXPECT_EQ(probe.wait(2s), DisconnectReason::HeartbeatTimeout);
  EXPECT_EQ(cap.count(log::Level::Warn, kDevice, "Heartbeat rejected: status=Internal error (0x0016)"), 3u);
  EXPECT_TRUE(
      cap.contains(log::Level::Error, kDevice, "Heartbeat timeout: 3 consecutive failures, disconnecting device"));
  expect_session_gone(*conn);
}

TEST(Heartbeat, ACountOfZeroKeepsAHealthySession) {
  sim::SimOptions so = short_grant();
  so.timeout_count_grant = 0;
  so.expire_sessions = false;  // a device would drop a session quiet for one interval
  auto sim = start_sim(Link::Udp, so);
  ASSERT_TRUE(sim);
  ConnectOptions o = quick_options();
  // Zero is both asked for and granted, so no other count can come from either side.
  o.session_timeout_count = 0;
  auto conn = connect(*sim, Link::Udp, o);
  ASSERT_TRUE(conn.has_value());
  CallbackProbe probe;
  conn->set_disconnect_callback(probe.callback());
  // About four intervals at 100 ms, so at least three heartbeats must have gone out while the
  // session lived.
  EXPECT_EQ(probe.wait(450ms), std::nullopt);
  EXPECT_TRUE(conn->is_connected());
  EXPECT_GE(count_type(sim->log(), msg::HEARTBEAT), 3u);

  // One failure is then enough.
  sim::Faults f;
  f.silent = true;
  sim->set_faults(f);
  // Zero counts as one, so the first unanswered heartbeat ends the session, well within the
  // second.
  EXPECT_EQ(probe.wait(1s), DisconnectReason::HeartbeatTimeout);
}

TEST(Heartbeat, RunsAtTheGrantedIntervalAndStopsWithTheConnection) {
  auto sim = start_sim(Link::Udp, short_grant());
  ASSERT_TRUE(sim);
  {
    // Opened before the connect so that failed cycles from the very first heartbeat on are counted
    // in the upper bound.
    log::Capture cap;
    const auto began = std::chrono::steady_clock::now();
    auto conn = connect(*sim, Link::Udp);
    ASSERT_TRUE(conn.has_value());
    std::this_thread::sleep_for(550ms);
    const auto n = count_type(sim->log(), msg::HEARTBEAT);
    // One every granted 100 ms since the connect began (a stalled host makes that longer than the sleep), and a
    // failed cycle, which a stalled host may time out, followed by the next at once.
    const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / 100ms);
    const auto failed = cap.count(log::Level::Warn, kDevice, "Heartbeat timeout (") +
                        cap.count(log::Level::Warn, kDevice, "Heartbeat rejected");
    // 550 ms holds five whole intervals, and one may be missing. With no failures and 5 intervals
    // measured, the upper bound is 5 + 2 + 0 = 7.
    EXPECT_GE(n, 4u);
    EXPECT_LE(n, intervals + 2 + failed);
  }
  // Read after the block has destroyed the connection. A heartbeat still running would add about
  // three frames in the next 300 ms.
  const auto after = count_type(sim->log(), msg::HEARTBEAT);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_type(sim->log(), msg::HEARTBEAT), after);
}

}  // namespace
}  // namespace zarn::client::test
