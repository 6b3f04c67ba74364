#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace faults_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

ReplyRule rule(std::string_view text) {
  auto r = parse_reply_rule(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(ReplyRule{});
}

Faults with_rules(std::initializer_list<std::string_view> texts) {
  Faults f;
  for (auto s : texts) f.rules.push_back(rule(s));
  return f;
}

SimOptions with_faults(Faults f) {
  SimOptions o;
  o.faults = std::move(f);
  return o;
}

Faults disconnect_after(std::uint32_t n) {
  Faults f;
  f.disconnect_after = n;
  return f;
}

// A UDP host with an open session on a fresh simulator.
struct Udp {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<UdpHost> host;
  std::uint32_t sid = 0;

  explicit Udp(SimOptions o = {}) : sim(start_sim(std::move(o))), host(std::make_unique<UdpHost>(*sim->udp_port())) {
    auto s = open_session(*host);
    sid = s ? s->session_id : 0;
  }
  std::optional<WireFrame> get(std::chrono::milliseconds timeout = 1s) {
    return host->request(built(client::build_get_request(sid, kDeviceNode, 0, 1)), timeout);
  }
  std::optional<WireFrame> heartbeat(std::chrono::milliseconds timeout = 1s) {
    return host->request(built(client::build_heartbeat_request(sid, 0, 1)), timeout);
  }
};

TEST(Faults, RulesReadFromTheirTextForm) {
  const ReplyRule r = rule("type=hello,nth=2,drop,delay=150,status=0x13,reply-type=0x23,truncate=4,version=16,"
                           "bad-crc,noise=00ff13,false-magic,split,two-in-one-write,link=serial");
  EXPECT_EQ(r.request_type, msg::HELLO);
  EXPECT_EQ(r.nth, 2u);
  EXPECT_TRUE(r.drop);
  EXPECT_EQ(r.delay, 150ms);
  EXPECT_EQ(r.status, 19);
  EXPECT_EQ(r.reply_type, 0x23);
  EXPECT_EQ(r.truncate, 4u);
  EXPECT_EQ(r.version, 0x10);
  EXPECT_TRUE(r.bad_crc && r.false_magic && r.split && r.two_in_one_write);
  EXPECT_EQ(r.noise, (Bytes{0x00, 0xFF, 0x13}));
  EXPECT_EQ(r.link, LinkKind::Serial);
  EXPECT_EQ(rule("type=0x20").request_type, msg::GET);

  for (std::string_view bad : {"type=nope", "nth", "delay=-1", "status=70000", "noise=0", "noise=zz", "drop=1",
                               "link=usb", "frobnicate", "drop,,split"}) {
    auto r2 = parse_reply_rule(bad);
    ASSERT_FALSE(r2.has_value()) << bad;
    EXPECT_NE(r2.error().find("bad fault rule item"), std::string::npos) << r2.error();
  }
}

TEST(Faults, DropsTheNthReplySetAtStart) {
  SimOptions o;
  o.faults = with_rules({"type=get,nth=2,drop"});
  Udp u(o);
  EXPECT_TRUE(u.get().has_value());
  EXPECT_FALSE(u.get(200ms).has_value());
  EXPECT_TRUE(u.get().has_value());
  EXPECT_EQ(u.sim->log().received().size(), 5u) << "DISCOVER, HELLO and three GETs, the dropped one too";
}

TEST(Faults, DelaysReplies) {
  Udp u;
  u.sim->set_faults(with_rules({"type=heartbeat,delay=300"}));
  auto hb = built(client::build_heartbeat_request(u.sid, 0, 1));
  u.host->send(u.host->number(hb));
  EXPECT_FALSE(u.host->recv(100ms).has_value()) << "not yet";
  auto late = u.host->recv(2s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->header.seq, hb.header.seq);
  EXPECT_TRUE(u.get(100ms).has_value()) << "other replies are not held up";
}

TEST(Faults, RefusesWithAGivenStatusWithoutActing) {
  Udp u;
  u.sim->set_faults(with_rules({"type=heartbeat,status=7", "type=set,status=12", "type=get,status=3"}));
  auto hb = u.heartbeat();
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(status_of(*hb), 7);

  auto set = u.host->request(built(client::build_set_request(u.sid, kDeviceNode, 0, 300, Bytes{0x05})));
  ASSERT_TRUE(set.has_value());
  auto err = client::check_reply(*set, msg::SET);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(), "Device returned error: Device busy (0x000C)");
  EXPECT_EQ(u.sim->model().resource("sim/counter")->value, Bytes{0x00});

  auto get = u.get();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->payload.size(), 5u);
  EXPECT_EQ(status_of(*get), 3);

  // A refused HELLO opens no session.
  auto sim = start_sim();
  sim->set_faults(with_rules({"type=hello,status=19"}));
  UdpHost host(*sim->udp_port());
  auto hello = host.request(built(client::build_hello_request(0, 1000, 3)));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(status_of(*hello), 19);
  EXPECT_EQ(sim->session().session_id, 0u);
}

TEST(Faults, WrongTypesShortPayloadsAndVersions) {
  Udp u;
  u.sim->set_faults(with_rules({"type=get,nth=1,reply-type=0x23", "type=get,nth=2,truncate=4",
                                "type=heartbeat,truncate=2"}));
  auto wrong = u.get();
  ASSERT_TRUE(wrong.has_value());
  auto e1 = client::check_get_reply(*wrong);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error(), client::ProtocolError::unexpected_response(msg::GET_RESP, msg::SET_RESP));

  auto shorter = u.get();
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(shorter->payload.size(), 4u);
  auto e2 = client::check_get_reply(*shorter);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error(), client::ProtocolError::deserialize_error());

  auto hb = u.heartbeat();
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->payload.size(), 2u);

  auto sim = start_sim(with_faults(with_rules({"type=hello,version=0x10"})));
  UdpHost host(*sim->udp_port());
  auto hello = host.request(built(client::build_hello_request(0, 1000, 3)));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(core::parse_reply_status(hello->payload.view())->version, 0x10);
}

TEST(Faults, CorruptsTheCrc) {
  auto sim = start_sim(with_faults(with_rules({"type=discover,bad-crc"})));
  UdpHost host(*sim->udp_port());
  WireFrame request = discover();
  host.send(host.number(request));
  auto bytes = host.recv_frame_bytes(1s);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(core::decode_frame(*bytes).error(), core::FrameError::ChecksumError);
  const std::size_t n = bytes->size();
  const std::uint16_t crc = core::frame_crc16(*bytes, n);
  (*bytes)[n - 2] = static_cast<std::uint8_t>(crc);
  (*bytes)[n - 1] = static_cast<std::uint8_t>(crc >> 8);
  EXPECT_TRUE(core::decode_frame(*bytes).has_value()) << "only the CRC is wrong";
}

TEST(Faults, GoesSilentAndComesBack) {
  Udp u;
  Faults silent;
  silent.silent = true;
  u.sim->set_faults(silent);
  EXPECT_FALSE(u.heartbeat(200ms).has_value());
  EXPECT_TRUE(u.sim->log().wait_until([](const auto& log) { return log.size() == 3; }, 1s))
      << "the unanswered heartbeat is still logged";
  u.sim->set_faults({});
  EXPECT_TRUE(u.heartbeat().has_value());
}

TEST(Faults, ReplyCacheSwitchedOffRefusesTheRetransmittedHello) {
  // The first HELLO reply is lost; without a cache the device sees the retransmission as a second HELLO.
  Faults f = with_rules({"type=hello,nth=1,drop"});
  f.reply_cache = false;
  auto sim = start_sim(with_faults(f));
  UdpHost host(*sim->udp_port());
  WireFrame hello = built(client::build_hello_request(0, 1000, 3));
  EXPECT_FALSE(host.exchange(host.number(hello), 200ms).has_value());
  hello.header.flags = 0x01;
  auto again = host.exchange(hello);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(status_of(*again), 19);

  // With the cache (the default) the same loss is answered with the first reply.
  auto sim2 = start_sim(with_faults(with_rules({"type=hello,nth=1,drop"})));
  UdpHost host2(*sim2->udp_port());
  hello.header.flags = 0;
  EXPECT_FALSE(host2.exchange(hello, 200ms).has_value());
  hello.header.flags = 0x01;
  auto cached = host2.exchange(hello);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(status_of(*cached), 0);
  EXPECT_EQ(core::decode_reply_body<HelloBody>(cached->payload.view())->session_id, sim2->session().session_id);
}

TEST(Faults, DisconnectingClosesTheUdpLink) {
  Udp u;
  u.sim->disconnect();
  EXPECT_TRUE(u.sim->disconnected());
  EXPECT_EQ(u.sim->session().session_id, 0u);
  EXPECT_FALSE(u.heartbeat(300ms).has_value());
  EXPECT_EQ(u.host->last_errno(), ECONNREFUSED) << "nothing listens on the device's port any more";
}

TEST(Faults, DisconnectsAfterSoManyReplies) {
  SimOptions o = with_faults(disconnect_after(2));
  o.pty = true;
  auto sim = start_sim(o);
  PtyHost host(*sim->pty_path());
  EXPECT_TRUE(host.request(discover()).has_value());
  EXPECT_TRUE(host.request(built(client::build_hello_request(0, 1000, 3))).has_value());
  ASSERT_TRUE(sim->wait_disconnected(1s));
  pollfd p{host.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "the serial line hangs up";

  auto now = start_sim();
  now->set_faults(disconnect_after(0));
  EXPECT_TRUE(now->wait_disconnected(1s)) << "0 disconnects at once";
}

// ---- The serial side ----

struct Serial {
  static SimOptions pty_only() {
    SimOptions o;
    o.udp_port.reset();
    o.pty = true;
    return o;
  }
  std::unique_ptr<Simulator> sim = start_sim(pty_only());
  PtyHost host{*sim->pty_path()};

  // The writes so far, once there are `count` of them.
  std::vector<SentWrite> writes(std::size_t count) {
    EXPECT_TRUE(sim->log().wait_for_writes(count, 1s));
    return sim->log().writes();
  }
};

TEST(Faults, SerialNoiseAndFalseMagicPrecedeTheReply) {
  Serial s;
  s.sim->set_faults(with_rules({"noise=00ff13"}));
  auto noisy = s.host.request(discover());
  ASSERT_TRUE(noisy.has_value()) << "a host that resynchronises finds the reply behind the noise";
  const auto writes = s.writes(1);
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& w1 = writes[0].bytes;
  EXPECT_EQ(Bytes(w1.begin(), w1.begin() + 3), (Bytes{0x00, 0xFF, 0x13}));
  EXPECT_EQ(Bytes(w1.begin() + 3, w1.end()), encode(*noisy));

  s.sim->set_faults(with_rules({"false-magic"}));
  auto behind = s.host.request(discover());
  ASSERT_TRUE(behind.has_value());
  const auto writes2 = s.writes(2);
  ASSERT_EQ(writes2.size(), 2u);
  const Bytes& w2 = writes2[1].bytes;
  ASSERT_EQ(w2.size(), 18 + encode(*behind).size());
  EXPECT_EQ(w2[0], 0x5A);
  EXPECT_EQ(w2[1], 0x10);
  EXPECT_EQ(w2[16] | (w2[17] << 8), 1481) << "a length no frame can have";
}

TEST(Faults, SerialSplitWritesAndTwoFramesInOneWrite) {
  Serial s;
  s.sim->set_faults(with_rules({"split"}));
  auto whole = s.host.request(discover());
  ASSERT_TRUE(whole.has_value()) << "the pieces make the frame again";
  const auto split = s.writes(3);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].bytes.size(), 5u);
  EXPECT_EQ(split[1].bytes.size(), 10u);
  EXPECT_EQ(split[2].bytes.size(), encode(*whole).size() - 15);

  s.sim->set_faults(with_rules({"two-in-one-write"}));
  WireFrame second = discover();
  s.host.send(s.host.number(second));
  auto stale = s.host.recv();
  auto fresh = s.host.recv(100ms);  // already read with the first: no wait
  ASSERT_TRUE(stale.has_value() && fresh.has_value());
  EXPECT_EQ(stale->header.seq, whole->header.seq) << "first a copy of the previous reply";
  EXPECT_EQ(fresh->header.seq, second.header.seq) << "then this one";
  const auto writes = s.writes(4);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[3].bytes.size(), 2 * encode(*fresh).size()) << "both in one write";
}

TEST(Faults, SerialDeviceReadsPastNoiseFalseStartsAndBrokenFrames) {
  Serial s;
  WireFrame first = discover();
  Bytes frame = encode(s.host.number(first));
  Bytes garbled = frame;
  garbled[19] ^= 0x01;  // a CRC error
  const Bytes noise = {0x00, 0x5A, 0x20, 0x13};  // noise, a 0x5A with a bad version
  const Bytes too_long = {0x5A, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC9, 0x05};  // announces 1481 bytes
  Bytes stream;
  for (const Bytes* part : std::initializer_list<const Bytes*>{&noise, &too_long, &garbled, &frame}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  s.host.send_bytes(stream);
  auto reply = s.host.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.seq, 1u);
  EXPECT_EQ(s.sim->log().received().size(), 1u);
  EXPECT_EQ(s.sim->log().rejected(), 1u) << "the broken copy";

  // A header that stops short: given up once the line has been quiet, so the next frame is read.
  const Bytes stub = {0x5A, 0x10, 0x00, 0x00, 0x00};
  s.host.send_bytes(stub);
  usleep(200'000);
  WireFrame next = discover();
  s.host.send(s.host.number(next));
  EXPECT_TRUE(s.host.recv().has_value());
}

TEST(Faults, GarbageNeverStopsTheDevice) {
  SimOptions o;
  o.pty = true;
  auto sim = start_sim(o);
  UdpHost udp(*sim->udp_port());
  PtyHost pty(*sim->pty_path());
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245 + 12345; };
  const Bytes frame = encode(discover());
  for (int i = 0; i < 500; ++i) {
    // Random bytes, and valid frames with one byte changed: near misses reach further into the reader.
    Bytes junk = frame;
    if (i % 2 == 0) {
      junk.resize(next() % 64);
      for (auto& b : junk) b = static_cast<std::uint8_t>(next() >> 16);
    } else {
      junk[next() % junk.size()] = static_cast<std::uint8_t>(next() >> 16);
    }
    udp.send_bytes(junk);
    pty.send_bytes(junk);
  }
  usleep(200'000);  // the quiet time after which the serial reader drops a partial frame
  WireFrame probe = discover();
  probe.header.seq = 4242;  // junk that stayed valid is answered too, under seq 0
  for (HostLink* host : std::initializer_list<HostLink*>{&udp, &pty}) {
    host->send(probe);
    std::optional<WireFrame> reply;
    do {
      reply = host->recv();
    } while (reply && reply->header.seq != 4242);
    EXPECT_TRUE(reply.has_value()) << "the device still answers";
  }
}

}  // namespace
}  // namespace faults_test
}  // namespace zarn::sim::test
