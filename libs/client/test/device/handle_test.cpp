/*
 * Exercises the handle through which a caller reads, writes and disconnects, against a simulated
 * device on UDP. The fixture connects first and looks up one counter resource; tests then change
 * the device's replies, use a handle and compare its result with the frames the device logged and
 * the state the connection reports. Several handles can be taken from one connection, and they
 * share its session. The last tests do without the fixture because they need a connection with no
 * session or their own heartbeat setup.
 */
#include <thread>

#include "support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

struct Handle : ::testing::Test {
  void SetUp() override {
    // The options are read here and not in a constructor, so a derived fixture can still change
    // them: gtest calls SetUp after the whole object is constructed.
    sim = start_sim(Link::Udp, options);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use sim and conn
    // without checking them.
    ASSERT_TRUE(sim);
    auto c = connect(*sim, Link::Udp);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    conn.emplace(std::move(*c));
    const auto r = sim->model().resource("sim/counter");
    ASSERT_TRUE(r.has_value());
    counter = *r;
  }
  // Starts from fresh Faults with a single rule, so the cases of a table don't add up.
  void reply_rule(std::uint8_t type, sim::ReplyRule r) {
    r.request_type = type;
    sim::Faults f;
    f.rules = {r};
    sim->set_faults(f);
  }
  std::vector<sim::ReceivedFrame> of_type(std::uint8_t type) const {
    std::vector<sim::ReceivedFrame> out;
    for (auto& f : sim->log().received()) {
      if (f.header.msg_type == type) out.push_back(f);
    }
    return out;
  }

  sim::SimOptions options;
  std::unique_ptr<sim::Simulator> sim;
  // Declared after sim, so it is destroyed first and the connection shuts down while the simulated
  // device still exists.
  std::optional<ProtocolConnection> conn;
  sim::Resource counter;
};

// The same for a test that watches the heartbeats stop: they come every 100 ms.
struct HandleOnShortBeats : Handle {
  HandleOnShortBeats() { options = short_grant(); }
};

TEST_F(Handle, GetAndSetRoundTrip) {
  auto h = conn->device_connection();
  ASSERT_TRUE(h.device_set(counter.resource_id, counter.node_id, Bytes{0xAC, 0x02}).has_value());
  auto v = h.device_get(counter.resource_id, counter.node_id);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(*v, (Bytes{0xAC, 0x02}));
  const auto sets = of_type(msg::SET);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].header.session_id, sim->session().session_id);
  EXPECT_EQ(sets[0].header.node_id, counter.node_id);
  // SET carries the resource id as two little-endian bytes, 2C 01 = 0x012C = 300, and the value
  // follows untouched.
  EXPECT_EQ(sets[0].payload, (Bytes{0x01, 0x00, 0x00, 0x2C, 0x01, 0xAC, 0x02}));
  // GET carries the same id 300 as a varint, AC 02 (0x2C + 2 * 128). That it looks like the value
  // written above is a coincidence of this test's numbers.
  EXPECT_EQ(of_type(msg::GET).at(0).payload, (Bytes{0x01, 0x00, 0xAC, 0x02}));
}

TEST_F(Handle, GetReplies) {
  const ClientError deserialize = ProtocolError::deserialize_error();
  struct Case {
    const char* name;
    sim::ReplyRule rule;
    std::expected<Bytes, ClientError> result;
  };
  // Lets a table row build its rule in place: the given function edits a default rule, which is
  // then returned.
  auto rule = [](auto&& set) {
    sim::ReplyRule r;
    set(r);
    return r;
  };
  // The reply head is five bytes. Cut to exactly five, it is a success with an empty value; cut to
  // four, it can't be decoded. Status 48 is past the table and comes back as InternalError.
  const Case cases[] = {
      {"head only: an empty value", rule([](auto& r) { r.truncate = 5; }), Bytes{}},
      {"four bytes", rule([](auto& r) { r.truncate = 4; }), std::unexpected(deserialize)},
      {"a SET reply", rule([](auto& r) { r.reply_type = msg::SET_RESP; }),
       std::unexpected(ClientError(ProtocolError::unexpected_response(msg::GET_RESP, msg::SET_RESP)))},
      {"not found", rule([](auto& r) { r.status = 3; }),
       std::unexpected(ClientError(ProtocolError::server_error(core::StatusCode::ResourceNotFound)))},
      {"busy", rule([](auto& r) { r.status = 12; }),
       std::unexpected(ClientError(ProtocolError::server_error(core::StatusCode::DeviceBusy)))},
      {"past the table", rule([](auto& r) { r.status = 48; }),
       std::unexpected(ClientError(ProtocolError::server_error(core::StatusCode::InternalError)))},
  };
  for (const auto& c : cases) {
    // The rule has to be in place before the request goes out, as it shapes the reply to it.
    reply_rule(msg::GET, c.rule);
    EXPECT_EQ(conn->device_connection().device_get(counter.resource_id, counter.node_id), c.result) << c.name;
  }
}

TEST_F(Handle, SetReplies) {
  struct Case {
    const char* name;
    sim::ReplyRule rule;
    std::expected<void, ClientError> result;
  };
  auto rule = [](auto&& set) {
    sim::ReplyRule r;
    set(r);
    return r;
  };
  // Success carries no value here, so the first row's empty braces stand for a successful void
  // result. Two bytes are too few for a SET reply, and a reply of the wrong type is refused even
  // though its status is fine.
  const Case cases[] = {
      {"success", rule([](auto&) {}), {}},
      {"two bytes", rule([](auto& r) { r.truncate = 2; }), std::unexpected(ClientError(ProtocolError::deserialize_error()))},
      {"a GET reply", rule([](auto& r) { r.reply_type = msg::GET_RESP; }),
       std::unexpected(ClientError(ProtocolError::unexpected_response(msg::SET_RESP, msg::GET_RESP)))},
      {"busy", rule([](auto& r) { r.status = 12; }),
       std::unexpected(ClientError(ProtocolError::server_error(core::StatusCode::DeviceBusy)))},
      {"past the table", rule([](auto& r) { r.status = 0x30; }),
       std::unexpected(ClientError(ProtocolError::server_error(core::StatusCode::InternalError)))},
  };
  for (const auto& c : cases) {
    reply_rule(msg::SET, c.rule);
    EXPECT_EQ(conn->device_connection().device_set(counter.resource_id, counter.node_id, Bytes{0x07}), c.result)
        << c.name;
  }
  // Refused before sending: a value no device frame can carry.
  sim->set_faults({});
  // The table above left SET frames in the log; they are cleared so that the emptiness check below
  // covers only the oversized value.
  sim->log().clear();
  auto big = conn->device_connection().device_set(counter.resource_id, counter.node_id, Bytes(kMaxSetValueLen + 1));
  EXPECT_EQ(big.error().kind, ClientError::Kind::Protocol);
  EXPECT_TRUE(of_type(msg::SET).empty());
}

TEST_F(HandleOnShortBeats, DisconnectAnEstablishedSession) {
  CallbackProbe probe;
  // Registered before the disconnect, so a callback fired during it would be caught too.
  conn->set_disconnect_callback(probe.callback());
  const std::uint32_t session = sim->session().session_id;
  log::Capture cap;
  auto h = conn->device_connection();
  EXPECT_TRUE(std::move(h).disconnect_session().has_value());

  const auto disconnects = of_type(msg::DISCONNECT);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].header.session_id, session);
  EXPECT_EQ(disconnects[0].payload, (Bytes{0x01, 0x00}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kDevice, "Disconnected: status=0"));
  EXPECT_EQ(sim->session().session_id, 0u);
  EXPECT_EQ(conn->session_state().state, SessionPhase::Idle);
  EXPECT_FALSE(conn->is_connected());

  // The session ended on purpose: no heartbeat after it, no callback, and the message layer is gone.
  const auto heartbeats = of_type(msg::HEARTBEAT).size();
  // 400 ms spans four heartbeat periods, so a task still running would raise the count taken just
  // before.
  EXPECT_EQ(probe.wait(400ms), std::nullopt);
  EXPECT_EQ(of_type(msg::HEARTBEAT).size(), heartbeats);
  auto discover = build_discover_request(0, 0);
  // Two layers refuse in different ways: a raw round trip finds the message layer gone and reports
  // Disconnected, while device_get looks at the session first and reports that none is
  // established.
  EXPECT_EQ(conn->request_round_trip(*discover, msg::DISCOVER_RESP).error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(conn->device_connection().device_get(counter.resource_id, counter.node_id).error(),
            ClientError(SessionError::not_established()));
}

TEST_F(Handle, DisconnectWhoseDisconnectTimesOutStillSucceeds) {
  sim::ReplyRule drop;
  drop.drop = true;
  reply_rule(msg::DISCONNECT, drop);
  log::Capture cap;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn->device_connection().disconnect_session().has_value());
  // A disconnect that didn't wait for its reply would return long before this.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);  // the request's time-out was awaited
  EXPECT_FALSE(cap.contains(log::Level::Info, kDevice, "Disconnected: status="));
  // The client's side goes to Idle even though no reply came, so a silent device can't keep the
  // session open on the host.
  EXPECT_EQ(conn->session_state().state, SessionPhase::Idle);
  std::vector<std::uint8_t> flags;
  for (auto& f : of_type(msg::DISCONNECT)) flags.push_back(f.header.flags);
  // At least two and not an exact count, since the number of resends before the time-out depends
  // on timing. Only the resend has flag 1.
  ASSERT_GE(flags.size(), 2u);  // resent meanwhile
  EXPECT_EQ(flags[0], 0u);
  EXPECT_EQ(flags[1], 1u);
  auto discover = build_discover_request(0, 0);
  EXPECT_EQ(conn->request_round_trip(*discover, msg::DISCOVER_RESP).error().kind, ClientError::Kind::Disconnected);
}

TEST_F(HandleOnShortBeats, SuspendingTheTasksKeepsTheSession) {
  auto h = conn->suspend_session_tasks();
  EXPECT_EQ(conn->clock_offset_us(), 0);
  // Only the background tasks stop; requests still go through on the same session.
  EXPECT_TRUE(h.device_get(counter.resource_id, counter.node_id).has_value());
  std::this_thread::sleep_for(120ms);  // a heartbeat in flight finishes
  const auto heartbeats = of_type(msg::HEARTBEAT).size();
  // 250 ms covers two periods of 100 ms, so a heartbeat task that was still alive would be seen.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(of_type(msg::HEARTBEAT).size(), heartbeats);
  // The host's record of the session is kept (the device will drop a session it hears nothing of).
  EXPECT_EQ(conn->session_state().state, SessionPhase::Established);
  EXPECT_TRUE(conn->is_session_active());
}

TEST_F(Handle, AHandleOutlivingItsConnectionIsDisconnected) {
  auto h = conn->device_connection();
  conn.reset();  // made outside any runtime: its own runtime goes with it
  // The handle doesn't keep the connection alive. Its requests fail cleanly, yet a disconnect
  // still succeeds, because there is nothing left to end.
  EXPECT_EQ(h.device_get(counter.resource_id, counter.node_id).error().kind, ClientError::Kind::Disconnected);
  EXPECT_TRUE(std::move(h).disconnect_session().has_value());
}

TEST(HandleSession, DisconnectOfAnIdentifiedSessionSendsNothing) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  // Opens the link without the handshake, so the phases can be stepped through one by one: Idle,
  // then Identified after DISCOVER. No HELLO is sent, so there is no session id.
  auto conn = open_protocol_connection(
      DiscoveryRecord{sim->udp_address(), std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown},
      quick_options());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->session_state().state, SessionPhase::Idle);
  ASSERT_TRUE(conn->identify_device().has_value());
  EXPECT_EQ(conn->session_state().state, SessionPhase::Identified);
  auto h = conn->device_connection();
  EXPECT_EQ(h.established_session_id().error(), ClientError(SessionError::not_established()));
  EXPECT_EQ(h.device_get(1, 1).error(), ClientError(SessionError::not_established()));

  // With no session to end, no DISCONNECT goes out, but the local state is still reset: the phase
  // returns to Idle and the identity is dropped.
  EXPECT_TRUE(std::move(h).disconnect_session().has_value());
  EXPECT_EQ(types_of(sim->log().received()), (std::vector<std::uint8_t>{msg::DISCOVER}));
  const SessionState s = conn->session_state();
  EXPECT_EQ(s.state, SessionPhase::Idle);
  EXPECT_FALSE(s.identity.has_value());
}

TEST(HandleSession, EveryOperationRefusesACurrentThreadRuntime) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  auto conn = connect(*sim, Link::Udp);
  ASSERT_TRUE(conn.has_value());
  // The order matters: stop the heartbeats, let one in flight arrive, then clear the log.
  // Otherwise a late heartbeat would break the check that nothing was sent.
  conn->stop_heartbeat_task();
  std::this_thread::sleep_for(150ms);
  sim->log().clear();
  auto rt = rt::Runtime::current_thread();
  const auto counter = *sim->model().resource("sim/counter");
  // The connection was made outside this runtime; what is refused is calling its blocking
  // operations from a current-thread one. The errors are collected and checked after block_on
  // returns.
  auto errors = rt->block_on([](ProtocolConnection& c, sim::Resource r) -> asio::awaitable<std::vector<ClientError>> {
    auto h = c.device_connection();
    std::vector<ClientError> out;
    out.push_back(h.device_get(r.resource_id, r.node_id).error());
    out.push_back(h.device_set(r.resource_id, r.node_id, Bytes{1}).error());
    out.push_back(c.time_sync_exchange().error());
    out.push_back(c.device_connection().disconnect_session().error());
    co_return out;
  }(*conn, counter));
  for (const auto& e : errors) EXPECT_EQ(e.kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sim->log().received().empty());
  EXPECT_TRUE(conn->is_connected());  // nothing was done to the session
}

}  // namespace
}  // namespace zarn::client::test
