/*
 * Tests the device's side of a session over UDP: opening, keeping alive, expiry, refusal,
 * retransmission and clock sync. Each test starts its own simulator, so session ids and logs begin
 * afresh. open_session sends DISCOVER and HELLO and yields the id that later requests must carry.
 * request() numbers a frame, sends it and waits for the reply; where a test has to repeat a frame
 * or send without waiting, it calls number() and then exchange() or send() itself. Results are
 * checked in the reply and, through sim, in the device's own state and log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace session_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;
using client::check_reply;

// These grants replace what the host asks for in HELLO. A session then ends after 50 x (2 + 1) =
// 150 ms of silence, which keeps the expiry tests short.
SimOptions fast_heartbeat() {
  SimOptions o;
  o.heartbeat_grant_ms = 50;
  o.timeout_count_grant = 2;
  return o;
}

TEST(Session, EveryReplyOfASessionDecodesWithTheHostCodec) {
  auto sim = start_sim(fast_heartbeat());
  UdpHost host(*sim->udp_port());
  auto hello = open_session(host, 1000, 3);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->session_id, 0x12345678u);
  EXPECT_EQ(hello->heartbeat_ms, 50);
  EXPECT_EQ(hello->timeout_count, 2);
  const std::uint32_t sid = hello->session_id;

  auto hb = host.request(built(client::build_heartbeat_request(sid, 0, 1'700'000'000'000'000)));
  ASSERT_TRUE(hb.has_value());
  auto hb_body = check_reply(*hb, msg::HEARTBEAT);
  ASSERT_TRUE(hb_body.has_value());
  EXPECT_TRUE(hb_body->empty()) << "a heartbeat reply is its head alone";
  EXPECT_EQ(hb->header.session_id, sid);

  auto sync = host.request(built(client::build_time_sync_request(sid, 0, 123456789)));
  ASSERT_TRUE(sync.has_value());
  ASSERT_TRUE(check_reply(*sync, msg::TIME_SYNC).has_value());
  auto times = core::decode_reply_body<TimeSyncBody>(sync->payload.view());
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->t1, 123456789u);
  EXPECT_LE(times->t2, times->t3);

  auto offset = host.request(built(client::build_time_offset_request(sid, 0, -897)));
  ASSERT_TRUE(offset.has_value());
  EXPECT_TRUE(check_reply(*offset, msg::TIME_OFFSET).has_value());
  EXPECT_EQ(sim->model().clock_offset_us(), -897);

  auto get = host.request(built(client::build_get_request(sid, kDeviceNode, 0, 300)));
  ASSERT_TRUE(get.has_value());
  EXPECT_TRUE(client::check_get_reply(*get).has_value());
  EXPECT_EQ(get->header.node_id, kDeviceNode);

  auto set = host.request(built(client::build_set_request(sid, kDeviceNode, 0, 300, Bytes{0x07})));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(check_reply(*set, msg::SET).has_value());

  auto bye = host.request(built(client::build_disconnect_request(sid, 0, 0)));
  ASSERT_TRUE(bye.has_value());
  EXPECT_TRUE(check_reply(*bye, msg::DISCONNECT).has_value());
  EXPECT_EQ(sim->session().session_id, 0u);

  // The log holds the exact request sequence, header and payload.
  const auto log = sim->log().received();
  const std::vector<std::uint8_t> types = {msg::DISCOVER, msg::HELLO, msg::HEARTBEAT, msg::TIME_SYNC,
                                           msg::TIME_OFFSET, msg::GET, msg::SET, msg::DISCONNECT};
  ASSERT_EQ(log.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(log[i].header.msg_type, types[i]);
    EXPECT_EQ(log[i].header.seq, i + 1);
    EXPECT_EQ(log[i].header.flags, 0);
    EXPECT_EQ(log[i].link, LinkKind::Udp);
  }
  // Kind 1, then 1000 as the varint 0xE8 0x07 (104 + 7 x 128), then the count of 3.
  EXPECT_EQ(log[1].payload, (Bytes{0x01, 0xE8, 0x07, 0x03}));
  // The offset is signed and goes out in zigzag form: -897 becomes 2 x 897 - 1 = 1793, which as a
  // varint is 0x81 0x0E (1 + 14 x 128).
  EXPECT_EQ(log[4].payload, (Bytes{0x01, 0x81, 0x0E}));
  EXPECT_EQ(log[5].header.node_id, kDeviceNode);
}

TEST(Session, HelloGrantsWhatTheHostAsksForByDefault) {
  auto sim = start_sim();
  UdpHost host(*sim->udp_port());
  auto hello = open_session(host, 1234, 5);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->heartbeat_ms, 1234);
  EXPECT_EQ(hello->timeout_count, 5);
  EXPECT_EQ(sim->session().session_id, hello->session_id);

  // The grant can change while the device runs; it applies from the next HELLO.
  ASSERT_TRUE(host.request(built(client::build_disconnect_request(hello->session_id, 0, 0))).has_value());
  // The session was closed just above because a HELLO during a live one would be refused with
  // status 19.
  sim->set_heartbeat_grant(77, 4);
  auto again = open_session(host, 1234, 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->heartbeat_ms, 77);
  EXPECT_EQ(again->timeout_count, 4);
  EXPECT_EQ(sim->session().heartbeat_ms, 77);
}

TEST(Session, OneSessionAtATime) {
  auto sim = start_sim();
  UdpHost first(*sim->udp_port()), second(*sim->udp_port());
  auto s1 = open_session(first);
  ASSERT_TRUE(s1.has_value());

  // The session's own host is refused too: its second HELLO has a new sequence number, so it is a
  // new request and not a retransmission.
  for (HostLink* h : {static_cast<HostLink*>(&first), static_cast<HostLink*>(&second)}) {
    auto again = h->request(built(client::build_hello_request(0, 1000, 3)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(status_of(*again), 19) << "SessionAlreadyExists";
  }

  ASSERT_TRUE(first.request(built(client::build_disconnect_request(s1->session_id, 0, 0))).has_value());
  auto s2 = open_session(second);
  ASSERT_TRUE(s2.has_value());
  // Ids count up by one per session opened; the two refused HELLOs used none.
  EXPECT_EQ(s2->session_id, s1->session_id + 1);
}

TEST(Session, RequestsUnderAWrongOrOldSessionAreRefused) {
  auto sim = start_sim();
  UdpHost host(*sim->udp_port()), other(*sim->udp_port());
  auto s1 = open_session(host);
  ASSERT_TRUE(s1.has_value());
  const std::uint32_t old_id = s1->session_id;
  ASSERT_TRUE(host.request(built(client::build_disconnect_request(old_id, 0, 0))).has_value());

  // No session at all.
  auto none = host.request(built(client::build_heartbeat_request(old_id + 7, 0, 1)));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(status_of(*none), 17) << "SessionNotFound";

  auto s2 = open_session(host);
  ASSERT_TRUE(s2.has_value());
  struct Case {
    const char* name;
    HostLink* link;
    std::uint32_t session_id;
    std::uint16_t status;
  };
  // With a session live, the id closed before it is still recognised and gives 17, while the other
  // ids give 18. The last case shows that the right id is not enough: a session belongs to the
  // link that opened it.
  const Case cases[] = {
      {"the session that was closed", &host, old_id, 17},
      {"an id that never existed", &host, 0xDEAD, 18},
      {"session id 0", &host, 0, 18},
      {"the live id from another host", &other, s2->session_id, 18},
  };
  for (const auto& c : cases) {
    auto hb = c.link->request(built(client::build_heartbeat_request(c.session_id, 0, 1)));
    ASSERT_TRUE(hb.has_value()) << c.name;
    EXPECT_EQ(hb->header.msg_type, msg::HEARTBEAT_RESP) << c.name;
    EXPECT_EQ(status_of(*hb), c.status) << c.name;
    // A GET reply keeps its 5-byte head even when refused.
    auto get = c.link->request(built(client::build_get_request(c.session_id, kDeviceNode, 0, 1)));
    ASSERT_TRUE(get.has_value()) << c.name;
    EXPECT_EQ(get->payload.size(), 5u) << c.name;
    EXPECT_EQ(status_of(*get), c.status) << c.name;
  }
  EXPECT_EQ(sim->session().session_id, s2->session_id) << "refused requests leave the live session alone";
}

TEST(Session, AQuietSessionExpires) {
  auto sim = start_sim(fast_heartbeat());  // 50 ms x (2 + 1)
  UdpHost host(*sim->udp_port());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim->session().session_id, 0u);
  auto hb = host.request(built(client::build_heartbeat_request(s->session_id, 0, 1)));
  ASSERT_TRUE(hb.has_value());
  // The id of an expired session answers 7, unlike one closed by DISCONNECT, which answers 17.
  EXPECT_EQ(status_of(*hb), 7) << "SessionExpired";
  EXPECT_TRUE(open_session(host).has_value()) << "a new HELLO is welcome again";
}

TEST(Session, HeartbeatsKeepASessionAlive) {
  auto sim = start_sim(fast_heartbeat());
  UdpHost host(*sim->udp_port());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  // Eight rounds last at least 400 ms, well past the 150 ms limit, while each gap stays near 50
  // ms. The session can survive that long only because heartbeats restart the count.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(50ms);
    auto hb = host.request(built(client::build_heartbeat_request(s->session_id, 0, 1)));
    ASSERT_TRUE(hb.has_value());
    ASSERT_EQ(status_of(*hb), 0);
  }
}

// A device hears a heartbeat when it comes: one its loop reads late, held up by other work, still keeps the
// session, as the host sent it in time.
TEST(Session, HeartbeatsReadLateStillKeepTheSession) {
  SimOptions o;
  o.heartbeat_grant_ms = 200;
  o.timeout_count_grant = 1;  // expires 400 ms after the last frame heard
  // Atomic because the test sets it while the hook reads it on the device's thread. It is declared
  // before sim, and so destroyed after it, as the hook holds a reference.
  std::atomic<bool> hold{false};
  o.on_frame = [&](const ReceivedFrame& f) {
    // Only a GET reaches the exchange, which clears the flag, so the loop is held once and the
    // heartbeats are not delayed one by one.
    if (f.header.msg_type == msg::GET && hold.exchange(false)) std::this_thread::sleep_for(1500ms);
  };
  auto sim = start_sim(o);
  UdpHost host(*sim->udp_port());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  hold = true;
  WireFrame get = built(client::build_get_request(s->session_id, kDeviceNode, 0, 300));
  host.send(host.number(get));
  // The last beat leaves about 1200 ms after the GET and the loop resumes at about 1500 ms.
  // Counted from arrival, the longest silence is then about 300 ms, under the limit of 400;
  // counted from when the frames are read, it would be 1500 ms and the session would be gone.
  constexpr int kBeats = 12;  // every 100 ms while the device's loop is held
  for (int i = 0; i < kBeats; ++i) {
    std::this_thread::sleep_for(100ms);
    WireFrame hb = built(client::build_heartbeat_request(s->session_id, 0, 1));
    host.send(host.number(hb));
  }
  auto get_reply = host.recv_reply(5s);
  ASSERT_TRUE(get_reply.has_value());
  EXPECT_EQ(status_of(*get_reply), 0);
  for (int i = 0; i < kBeats; ++i) {
    auto hb = host.recv_reply(5s);
    ASSERT_TRUE(hb.has_value()) << i;
    EXPECT_EQ(status_of(*hb), 0) << "heartbeat " << i << " found the session expired";
  }
  EXPECT_EQ(sim->session().session_id, s->session_id);
}

TEST(Session, RetransmittedRequestsAreAnsweredFromTheReplyCache) {
  auto sim = start_sim();
  UdpHost host(*sim->udp_port());
  ASSERT_TRUE(host.request(built(client::build_discover_request(0, 0))).has_value());
  WireFrame hello = built(client::build_hello_request(0, 1000, 3));
  // number() writes the sequence number into hello itself, so the later copies go out under the
  // same one.
  auto first = host.exchange(host.number(hello));
  ASSERT_TRUE(first.has_value());

  hello.header.flags = 0x01;
  auto again = host.exchange(hello);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode(*again), encode(*first)) << "the same reply, session id and all";

  auto body = core::decode_reply_body<HelloBody>(first->payload.view());
  ASSERT_TRUE(body.has_value());
  const std::uint32_t sid = body->session_id;
  WireFrame set = built(client::build_set_request(sid, kDeviceNode, 0, 300, Bytes{0x05}));
  ASSERT_TRUE(host.exchange(host.number(set)).has_value());
  // Changes the value behind the host's back: if the repeated SET ran again, it would put 0x05
  // back and the check below would fail.
  ASSERT_TRUE(sim->model().set_value("sim/counter", {0x09}).has_value());
  set.header.flags = 0x01;
  auto set_again = host.exchange(set);
  ASSERT_TRUE(set_again.has_value());
  EXPECT_EQ(status_of(*set_again), 0);
  EXPECT_EQ(sim->model().resource("sim/counter")->value, Bytes{0x09}) << "a cached reply does not act again";

  WireFrame bye = built(client::build_disconnect_request(sid, 0, 0));
  ASSERT_TRUE(host.exchange(host.number(bye)).has_value());
  bye.header.flags = 0x01;
  auto bye_again = host.exchange(bye);
  ASSERT_TRUE(bye_again.has_value());
  EXPECT_EQ(status_of(*bye_again), 0) << "the lost DISCONNECT reply is answered although the session is gone";

  // The same seq without the retransmission flag is a new request.
  hello.header.flags = 0;
  // The session is closed by now, so this HELLO is granted and opens a session with a new id,
  // which makes the reply differ.
  auto fresh = host.exchange(hello);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(encode(*fresh), encode(*first));

  const auto log = sim->log().received();
  // DISCOVER, three HELLOs, two SETs and two DISCONNECTs: requests answered from the cache are
  // logged as well.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[1].header.flags, 0);
  EXPECT_EQ(log[2].header.flags, 1);
  EXPECT_EQ(log[2].header.seq, log[1].header.seq);
}

TEST(Session, TimeSyncRunsAgainstTheDeviceClock) {
  auto sim = start_sim();
  UdpHost host(*sim->udp_port());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  const std::uint32_t sid = s->session_id;
  auto utc_us = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // The host's exchange: drift from the four times, the new cumulative offset sent back.
  auto exchange = [&](std::int64_t last) -> std::optional<std::int64_t> {
    const std::uint64_t t1 = utc_us();
    auto reply = host.request(built(client::build_time_sync_request(sid, 0, t1)));
    const std::uint64_t t4 = utc_us();
    if (!reply) return std::nullopt;
    auto t = core::decode_reply_body<TimeSyncBody>(reply->payload.view());
    if (!t) return std::nullopt;
    // The sum is twice the device's lead over the host, so halving and negating gives what the
    // device must add. With t1 = 1000, t2 = 100, t3 = 110 and t4 = 1030 it is -1820 and the drift
    // is 910. The subtraction wraps in unsigned arithmetic, and the cast to a signed type brings
    // the negative value back.
    const auto sum = static_cast<std::int64_t>(t->t2 + t->t3 - t1 - t4);
    const std::int64_t drift = sum / -2;
    // The device replaces its offset by the one sent, so the drift is added to the last offset
    // before it goes out.
    if (!host.request(built(client::build_time_offset_request(sid, 0, last + drift)))) return std::nullopt;
    return drift;
  };

  // The device counts from its boot: the first drift is about the whole UTC time, the second is small.
  auto d1 = exchange(0);
  ASSERT_TRUE(d1.has_value());
  // 10^15 microseconds is about 31.7 years after the 1970 epoch, which a host clock set to the
  // present is well past.
  EXPECT_GT(*d1, 1'000'000'000'000'000);
  auto d2 = exchange(sim->model().clock_offset_us());
  ASSERT_TRUE(d2.has_value());
  // Two clocks in step still show half the difference between the delays of the two directions,
  // hence a bound of 50 ms and not zero.
  EXPECT_LT(std::abs(*d2), 50'000) << "the offset replaced the device's, so the second sync converges";

  // A skew moves the device clock; fixed times are echoed as given.
  const auto before = sim->model().device_time_us();
  sim->model().set_clock_skew_us(5'000'000);
  EXPECT_GE(sim->model().device_time_us(), before + 5'000'000);
  sim->model().set_fixed_sync_times(std::pair{1000u, 1001u});
  auto fixed = host.request(built(client::build_time_sync_request(sid, 0, 100)));
  ASSERT_TRUE(fixed.has_value());
  auto t = core::decode_reply_body<TimeSyncBody>(fixed->payload.view());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->t1, 100u);
  EXPECT_EQ(t->t2, 1000u);
  EXPECT_EQ(t->t3, 1001u);
}

TEST(Session, MalformedRequestsAreRefusedAsADeviceRefusesThem) {
  auto sim = start_sim();
  UdpHost host(*sim->udp_port());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  const std::uint32_t sid = s->session_id;
  // Sets header and payload by hand, so a payload can be cut short or wrong in one field. GET and
  // SET go to the device node, the rest to node 0. The sequence number is left to request().
  auto raw = [&](std::uint8_t type, std::uint32_t session, Bytes payload) {
    WireFrame f;
    f.header.msg_type = type;
    f.header.session_id = session;
    f.header.node_id = type == msg::GET || type == msg::SET ? kDeviceNode : 0;
    EXPECT_TRUE(core::frame_set_payload(f, payload).has_value());
    return f;
  };
  struct Case {
    const char* name;
    WireFrame request;
    std::uint16_t status;
  };
  // Status 14 is for bytes that do not decode, 2 for a field that decodes to a value not allowed,
  // and 18 for a HELLO that names a session. A resource id has two forms here: GET takes a varint,
  // where 0xFF 0xFF 0x04 is 81919, while SET takes two little-endian bytes, where 0x2C 0x01 is 300
  // and 0x2C alone is too short.
  const Case cases[] = {
      {"heartbeat with kind 2", raw(msg::HEARTBEAT, sid, {0x02, 0x01}), 2},
      {"heartbeat with a trailing byte", raw(msg::HEARTBEAT, sid, {0x01, 0x01, 0x00}), 14},
      {"heartbeat without its time", raw(msg::HEARTBEAT, sid, {0x01}), 14},
      {"time offset with a bad varint", raw(msg::TIME_OFFSET, sid, {0x01, 0xFF}), 14},
      {"discover without a reply port", raw(msg::DISCOVER, 0, {0x01}), 14},
      {"hello naming a session", raw(msg::HELLO, sid, {0x01, 0xE8, 0x07, 0x03}), 18},
      {"get with reserved 1", raw(msg::GET, sid, {0x01, 0x01, 0x01}), 2},
      {"get of an id that does not fit 16 bits", raw(msg::GET, sid, {0x01, 0x00, 0xFF, 0xFF, 0x04}), 14},
      {"set shorter than its descriptor", raw(msg::SET, sid, {0x01, 0x00, 0x00, 0x2C}), 14},
      {"set with reserved 1", raw(msg::SET, sid, {0x01, 0x01, 0x00, 0x2C, 0x01, 0x00}), 2},
      // The page request is postcard (kind 1, varint counter, page); the four-byte form with the counter first
      // and little-endian reads as kind 0x2C.
      {"a page request in the four-byte form", raw(msg::NODE_TYPES, sid, {0x2C, 0x01, 0x01, 0x00}), 2},
      {"a page request without its page", raw(msg::NODES, sid, {0x01, 0x00}), 14},
      {"a page past the last", raw(msg::NODES, sid, {0x01, 0x00, 0x07}), 2},
      {"sub without its last field", raw(msg::SUB, sid, {0x01, 0x01, 0x0A}), 14},
      {"cancel with kind 2", raw(msg::CANCEL, sid, {0x02, 0x01, 0x01}), 2},
  };
  for (const auto& c : cases) {
    auto reply = host.request(c.request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->header.msg_type, c.request.header.msg_type + 1) << c.name;
    EXPECT_EQ(status_of(*reply), c.status) << c.name;
  }

  // Replies, stream traffic and unknown types get no answer at all.
  for (std::uint8_t type : {msg::HEARTBEAT_RESP, msg::STREAM_DATA, std::uint8_t{0x40}}) {
    // Silence can be shown just by waiting it out, so a short limit of 150 ms keeps the three
    // rounds quick.
    EXPECT_FALSE(host.request(raw(type, sid, {0x01, 0x00}), 150ms).has_value()) << int(type);
  }
}

}  // namespace
}  // namespace session_test
}  // namespace zarn::sim::test
