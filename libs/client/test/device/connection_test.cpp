/*
 * Runs the client's connect sequence against a simulated device and checks the frames the device
 * received, the session state the client keeps and the errors it reports. A test starts a
 * simulator, may install reply faults, connects, and then reads the simulator's frame log and the
 * captured log lines. Faults have to be set before connecting, since the handshake is over when
 * connect returns. The parameterized tests run over both UDP and serial; the rest concern one link
 * or refusals made before a link is used.
 */
#include <thread>

#include "support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

// Matches HELLO and leaves the other settings at their defaults, so a test changes just the part
// of the reply it is about.
sim::ReplyRule hello_rule() {
  sim::ReplyRule r;
  r.request_type = msg::HELLO;
  return r;
}

class Connect : public ::testing::TestWithParam<Link> {};

TEST_P(Connect, SendsTheSequenceAndKnowsTheDevice) {
  auto sim = start_sim(GetParam(), short_grant());
  ASSERT_TRUE(sim);
  log::Capture cap;
  ConnectOptions o = quick_options();
  o.heartbeat_interval_ms = 1000;  // what HELLO asks for; the device grants 100 ms
  auto conn = connect(*sim, GetParam(), o);
  // gtest evaluates the streamed text only on failure, so error() is not called on a connection
  // that holds a value.
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();

  // The heartbeat comes from a background task and may reach the device after connect has
  // returned, so the fifth frame is waited for.
  ASSERT_TRUE(sim->log().wait_until([](const auto& f) { return f.size() >= 5; }, 2s));
  const auto frames = sim->log().received();
  const std::uint32_t session = sim->session().session_id;
  ASSERT_NE(session, 0u);
  struct Expected {
    std::uint8_t type;
    std::uint32_t session_id;
    std::uint32_t seq;
  };
  // DISCOVER and HELLO go out with session 0, as the device assigns the id in its HELLO reply. The
  // sequence number runs on across message types and does not restart with the session.
  const Expected expected[] = {{msg::DISCOVER, 0, 1}, {msg::HELLO, 0, 2}, {msg::TIME_SYNC, session, 3},
                               {msg::TIME_OFFSET, session, 4}, {msg::HEARTBEAT, session, 5}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(frames[i].header.msg_type, expected[i].type) << i;
    EXPECT_EQ(frames[i].header.session_id, expected[i].session_id) << i;
    EXPECT_EQ(frames[i].header.seq, expected[i].seq) << i;
    EXPECT_EQ(frames[i].header.flags, 0u) << i;
    EXPECT_EQ(frames[i].header.node_id, 0u) << i;
  }
  EXPECT_EQ(frames[0].payload, (Bytes{0x01, 0x00}));
  // The 1000 ms asked for is the varint E8 07 (0x68 + 7 * 128), followed by the time-out count 3.
  EXPECT_EQ(frames[1].payload, (Bytes{0x01, 0xE8, 0x07, 0x03}));

  // These are the values expected over serial, which has no address and port 0. UDP fills in both
  // below.
  DeviceInfo want{"ZH2K0001", "2.8.0", "zarn-proto", std::nullopt, 2, 0};
  if (GetParam() == Link::Udp) {
    want.ip = "127.0.0.1";
    want.data_port = *sim->udp_port();
    EXPECT_TRUE(cap.contains(log::Level::Info, kDevice,
                             "Discovered device: ZH2K0001 (IP: 127.0.0.1:" + std::to_string(want.data_port) +
                                 ", FW: 2.8.0)"));
    EXPECT_EQ(conn->link(), (DiscoveryRecord{sim->udp_address(), std::nullopt, std::nullopt, TransportKind::Udp,
                                             DeviceType::Unknown}));
  } else {
    EXPECT_TRUE(cap.contains(log::Level::Info, kDevice, "Discovered device: ZH2K0001 (USB, FW: 2.8.0)"));
    EXPECT_EQ(conn->link().address, *sim->pty_path());
    EXPECT_EQ(conn->link().transport, TransportKind::Usb);
  }
  EXPECT_EQ(conn->device_info(), want);

  const SessionState s = conn->session_state();
  EXPECT_EQ(s.state, SessionPhase::Established);
  EXPECT_EQ(s.session_id, session);
  // The granted interval replaces the 1000 ms that was asked for.
  EXPECT_EQ(s.heartbeat_interval_ms, 100u);
  EXPECT_EQ(s.granted_timeout_count, 3u);
  EXPECT_NE(s.established_at_ms, 0u);
  ASSERT_TRUE(s.identity.has_value());
  EXPECT_EQ(s.identity->status, 0u);
  EXPECT_EQ(s.identity->version, 0x01);
  EXPECT_EQ(conn->session_id(), session);
  EXPECT_TRUE(conn->is_connected());
  EXPECT_TRUE(cap.contains(log::Level::Debug, kDevice, fmt::format("Connected: session_id={:#x}", session)));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kDevice, "Time synchronized: offset="));
  EXPECT_TRUE(cap.contains(log::Level::Info, kDevice,
                           "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)"));
  // A second HELLO on the established session sends nothing.
  sim->log().clear();
  EXPECT_TRUE(conn->session_hello().has_value());
  // Heartbeats may still arrive after the log is cleared, so only HELLO frames are counted and the
  // log isn't expected to be empty.
  EXPECT_EQ(count_type(sim->log(), msg::HELLO), 0u);
}

TEST_P(Connect, RefusedVersionLeavesNothingBehind) {
  auto sim = start_sim(GetParam(), short_grant());  // the session it opened is waited out
  ASSERT_TRUE(sim);
  auto rule = hello_rule();
  // The major version is the high four bits: 0x10 has major 1 and the client's 0x01 has major 0,
  // so they don't match.
  rule.version = 0x10;
  sim::Faults f;
  f.rules = {rule};
  sim->set_faults(f);
  // Taken after the simulator has started, so its own threads and descriptors are part of the
  // baseline and any surplus comes from the failed connect.
  const std::size_t threads = thread_count(), fds = fd_count();
  const std::string names = thread_names();
  log::Capture cap;

  auto conn = connect(*sim, GetParam());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(), ClientError(ProtocolError::incompatible_version(0x10, 0x01)));
  EXPECT_EQ(conn.error().to_string(), "Protocol error: Incompatible protocol version: device=0x10, sdk=0x01");
  EXPECT_TRUE(cap.contains(log::Level::Warn, kDevice,
                           "HELLO response rejected: incompatible protocol version, device=0x10 (major=1), sdk=0x01 "
                           "(major=0)"));
  // A thread joined a moment ago is still listed while the kernel finishes its exit: give it that moment.
  for (int i = 0; i < 200 && thread_count() != threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), threads) << names << " -> " << thread_names();
  EXPECT_EQ(fd_count(), fds);

  // The link was given back: the next connect gets it (a serial port is held exclusively). The device
  // accepted the first HELLO, so it keeps that session until it expires.
  sim->set_faults({});
  // Waits up to 10 s (500 * 20 ms) for the device to drop the session. Connecting earlier would be
  // refused because that session still exists.
  for (int i = 0; i < 500 && sim->session().session_id != 0; ++i) std::this_thread::sleep_for(20ms);
  auto again = connect(*sim, GetParam());
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

TEST_P(Connect, SessionAlreadyExistsAfterAResendIsATimeout) {
  // The session the lost reply opened must still be there when the resend comes: with the steady grant's
  // 1 s heartbeats it lasts 4 s (a short grant's 400 ms, which a resend due at 250 ms can miss on a loaded
  // machine).
  auto sim = start_sim(GetParam());
  ASSERT_TRUE(sim);
  auto rule = hello_rule();
  // Only the first HELLO loses its reply; the resend is answered.
  rule.nth = 1;
  rule.drop = true;  // the session is opened, its reply lost; the resend finds the session there
  sim::Faults f;
  f.rules = {rule};
  // Without the cache the device can't repeat its earlier reply. It handles the resend as a new
  // HELLO and refuses it, since the first one opened a session.
  f.reply_cache = false;
  sim->set_faults(f);
  log::Capture cap;

  auto conn = connect(*sim, GetParam());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ClientError::Kind::ConnectionTimeout);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kDevice,
                           "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, "
                           "reporting connection timeout"));
  const auto hellos = sim->log().received();
  std::vector<std::uint8_t> hello_flags;
  for (const auto& fr : hellos) {
    if (fr.header.msg_type == msg::HELLO) hello_flags.push_back(fr.header.flags);
  }
  // Flag bit 0 marks a resend; the first transmission has it clear.
  EXPECT_EQ(hello_flags, (std::vector<std::uint8_t>{0x00, 0x01}));
}

TEST_P(Connect, RefusalStatusesAboveTheTableCountAsInternalError) {
  auto sim = start_sim(GetParam());
  ASSERT_TRUE(sim);
  auto rule = hello_rule();
  // 48 lies past the known status codes, so the client reports InternalError (0x0001) and the raw
  // number doesn't reach the caller.
  rule.status = 48;
  sim::Faults f;
  f.rules = {rule};
  sim->set_faults(f);
  auto conn = connect(*sim, GetParam());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(), ClientError(ProtocolError::server_error(core::StatusCode::InternalError)));
  EXPECT_EQ(conn.error().to_string(), "Protocol error: Device returned error: Internal error (0x0001)");
}

TEST_P(Connect, RefusedOnACurrentThreadRuntimeSendingNothing) {
  auto sim = start_sim(GetParam());
  ASSERT_TRUE(sim);
  auto rt = rt::Runtime::current_thread();
  const Link link = GetParam();
  // The simulator and link are passed as parameters because a coroutine keeps those in its own
  // frame, whereas captures would stay in the lambda object.
  auto r = rt->block_on([](sim::Simulator& s, Link l) -> asio::awaitable<ClientError> {
    auto c = connect(s, l);
    co_return c ? ClientError{} : c.error();
  }(*sim, link));
  EXPECT_EQ(r.kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  // Leaves time for a stray frame to arrive; without the pause an empty log would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sim->log().received().empty());
}

TEST_P(Connect, FromAMultiThreadRuntimeWorker) {
  auto sim = start_sim(GetParam(), short_grant());  // its heartbeats show the spawned task
  ASSERT_TRUE(sim);
  rt::RuntimeOptions o;
  o.workers = 2;
  auto rt = rt::Runtime::multi_thread(o).value();
  // The calling worker blocks in place; the actor and the heartbeat are spawned on this runtime.
  auto ok = rt->block_on([](sim::Simulator& s, Link l) -> asio::awaitable<bool> {
    auto c = connect(s, l);
    if (!c) co_return false;
    // At 100 ms a beat, 300 ms leaves room for about three heartbeats. The check below asks for
    // two, which allows for a slow start.
    co_await rt::sleep(300ms);
    co_return c->is_connected() && c->device_info().has_value();
  }(*sim, GetParam()));
  EXPECT_TRUE(ok);
  EXPECT_GE(count_type(sim->log(), msg::HEARTBEAT), 2u);
}

INSTANTIATE_TEST_SUITE_P(Links, Connect, ::testing::Values(Link::Udp, Link::Serial),
                         [](const auto& info) { return to_string(info.param); });

TEST(ConnectUdp, SecondHostIsRefusedWithTheStatusWhenNothingWasResent) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  auto first = connect(*sim, Link::Udp);
  ASSERT_TRUE(first.has_value());
  log::Capture cap;
  // The first connection must stay alive here, as its session is what makes the device refuse the
  // second. No HELLO was resent, so the refusal comes from another host's session and is passed on
  // as it is, unlike after a lost reply.
  auto second = connect(*sim, Link::Udp);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ClientError(ProtocolError::server_error(core::StatusCode::SessionAlreadyExists)));
  EXPECT_FALSE(cap.contains(log::Level::Warn, kDevice, "HELLO retransmission rejected"));
}

TEST(ConnectUdp, UnansweredDiscoverIsAConnectionTimeout) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  sim::Faults f;
  // The device still records what it receives but answers nothing, so the log can show the single
  // DISCOVER.
  f.silent = true;
  sim->set_faults(f);
  auto conn = connect(*sim, Link::Udp);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ClientError::Kind::ConnectionTimeout);
  EXPECT_EQ(types_of(sim->log().received()), (std::vector<std::uint8_t>{msg::DISCOVER}));  // sent once
}

TEST(CreateProtocolConnection, RefusesTheLinksItDoesNotServe) {
  // The two records differ only in transport, so that field alone selects the refusal and its
  // text.
  DiscoveryRecord zenoh{"zenoh://ZH2K0001", "ZH2K0001", std::nullopt, TransportKind::Zenoh, DeviceType::Zh2Hand};
  EXPECT_EQ(create_protocol_connection(zenoh, std::nullopt).error().text,
            "Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead.");
  DiscoveryRecord native = zenoh;
  native.transport = TransportKind::CppNative;
  auto r = create_protocol_connection(native, std::nullopt);
  EXPECT_EQ(r.error().kind, ClientError::Kind::Protocol);
  EXPECT_EQ(r.error().text,
            "Cannot create protocol connection for CppNative transport. Use SdkManager::connect with "
            "ConnectTarget::CppNative instead.");
}

TEST(CreateProtocolConnection, DefaultsWhenNoOptionsAreGiven) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  auto conn = create_protocol_connection(
      DiscoveryRecord{sim->udp_address(), std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown},
      std::nullopt);
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  EXPECT_EQ(conn->options(), ConnectOptions{});
  const auto frames = sim->log().received();
  // Only the first two frames matter here; how many follow depends on timing. The second is HELLO,
  // carrying the default 1000 ms and count 3.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, (Bytes{0x01, 0xE8, 0x07, 0x03}));
}

}  // namespace
}  // namespace zarn::client::test
