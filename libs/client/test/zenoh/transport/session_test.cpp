// Our transport session on loopback links: against a scripted peer that plays a real Zenoh peer's
// recorded bytes in either role, against itself on TCP and UDP, and against peers that misbehave.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "../proto/hex.hpp"
#include "../proto/traces.hpp"
#include "peer.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/reassembler.hpp"

namespace zarn::client::zenoh::transport {
namespace {

using namespace proto;
using proto::test::to_hex;
using namespace transport::test;

// The 16 id bytes count up from the seed, so config(0x10) gives 10, 11 ... 1f in hex. The same
// seed gives the same id, which lets a test call config again to get the id it expects. The lease
// defaults to 10 s so that expiry stays out of the tests that are not about it.
SessionConfig config(std::uint8_t seed, std::chrono::milliseconds lease = std::chrono::seconds(10)) {
  SessionConfig c;
  for (std::uint8_t i = 0; i < 16; ++i) c.zid.bytes[i] = static_cast<std::uint8_t>(seed + i);
  c.lease = lease;
  return c;
}

// Messages are compared by their encoded bytes. What Ours delivers is re-encoded too, so both
// sides of a comparison have been through the encoder, and a mismatch prints as readable hex.
std::string hex_of(const NetworkMessage& m) {
  Buffer b;
  Writer w(b);
  encode(w, m);
  return to_hex(b);
}
std::vector<std::string> hex_of(const std::vector<NetworkMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(hex_of(m));
  return out;
}
std::vector<std::string> hex_of(const std::vector<Buffer>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(to_hex(b));
  return out;
}

// Decodes the first transport message of a batch and ignores the rest. A decoding error is
// recorded without stopping the test. Callers take the type they expect with std::get, which
// throws on any other and so fails the test.
TransportMessage decode_one(const Buffer& b) {
  Reader r(b);
  auto m = decode_transport(r);
  EXPECT_TRUE(r.ok()) << to_hex(b);
  return m;
}

// The network messages the peer reads from us until it has n (keep-alives skipped).
std::vector<std::string> read_network(int fd, std::size_t n, LinkKind kind = LinkKind::Stream) {
  // The result can be shorter than n, when the stream ends or a deadline passes, or longer, when
  // the last batch holds more than was asked for. Callers compare the whole list, so both show up.
  std::vector<std::string> out;
  // Kept outside the loop because the pieces of one message come in several batches. All pieces of
  // a message must therefore be read within a single call.
  Reassembler joined;
  while (out.size() < n) {
    const auto b = read_batch(fd, kind);
    if (!b) break;
    Reader r(*b);
    // One batch may hold several transport messages. A frame's network messages follow its header
    // in the same reader, so they are taken before the next transport header is decoded. A type
    // that matches neither branch is passed over.
    while (r.ok() && !r.empty()) {
      const auto t = decode_transport(r);
      if (std::holds_alternative<Frame>(t)) {
        while (auto m = next_network(r)) out.push_back(hex_of(*m));
      } else if (const auto* f = std::get_if<Fragment>(&t)) {
        // Two levels of result: the outer one is false on a reassembly error, the inner one is
        // empty while pieces are still to come.
        const auto whole = joined.push(*f);
        EXPECT_TRUE(whole);
        if (whole && *whole) {
          Reader jr(**whole);
          out.push_back(hex_of(decode_network(jr)));
        }
      }
    }
    EXPECT_TRUE(r.ok()) << to_hex(*b);
  }
  return out;
}

bool is_response(const NetworkMessage& m) {
  return std::holds_alternative<Response>(m) || std::holds_alternative<ResponseFinal>(m);
}

// What one side of a trace sends once open: its network messages before the first answer to a
// query, and the answers.
struct Part {
  // first can go out as soon as the session is open; answers must wait until the other side's
  // query has arrived.
  std::vector<NetworkMessage> first, answers;
};
Part split(const proto::test::Walk& w) {
  Part p;
  // The first response switches the target for good: what follows goes to answers even if it is no
  // response. Declare, Push, Response, ResponseFinal, Push splits into 2 and 3, so first followed
  // by answers is still the recorded order.
  for (const auto& m : w.network) (is_response(m) || !p.answers.empty() ? p.answers : p.first).push_back(m);
  return p;
}

// The parameter is the name of a recorded trace. Each trace is run twice, once with our session as
// the connector and once as the acceptor.
class TraceSession : public ::testing::TestWithParam<std::string> {};

// We connect; the peer plays the listener's recorded bytes.
TEST_P(TraceSession, ConnectsToTheListenersBytes) {
  const auto trace = proto::test::load_trace(GetParam());
  // stream(true) is what the connector sent, stream(false) what the listener sent.
  const Buffer to_listener = trace.stream(true), to_connector = trace.stream(false);
  const auto connector = proto::test::walk_stream(to_listener);
  const auto listener = proto::test::walk_stream(to_connector);
  const Part ours_to_send = split(connector);
  const Part theirs = split(listener);

  auto [ours, theirs_fd] = tcp_pair();
  Ours o;
  // Our descriptor goes to the session; the test closes only the peer's end.
  o.start(ours, LinkKind::Stream, true, config(0x10));

  const auto syn = read_batch(theirs_fd);
  ASSERT_TRUE(syn);
  const auto init = std::get<Init>(decode_one(*syn));
  EXPECT_FALSE(init.ack);
  EXPECT_EQ(init.version, kProtocolVersion);
  EXPECT_EQ(init.zid, config(0x10).zid);
  // In a recorded stream, batch 0 is the side's INIT and batch 1 its OPEN. Network messages start
  // at batch 2, which is why the loops below start there.
  write_batch(theirs_fd, listener.batches.at(0));  // INIT ack, with the listener's (empty) cookie
  const auto open = read_batch(theirs_fd);
  ASSERT_TRUE(open);
  const auto open_syn = std::get<Open>(decode_one(*open));
  EXPECT_FALSE(open_syn.ack);
  // The connector has to return the cookie exactly as it got it from the INIT ack.
  EXPECT_EQ(open_syn.cookie, std::get<Init>(listener.transport.at(0)).cookie);
  EXPECT_EQ(open_syn.lease_ms, 10000u);
  write_batch(theirs_fd, listener.batches.at(1));  // OPEN ack
  ASSERT_TRUE(o.wait_open());
  const auto s = o.session();
  EXPECT_EQ(s->agreed().batch_size, 2048);  // the listener's
  EXPECT_EQ(s->agreed().zid, std::get<Init>(listener.transport.at(0)).zid);
  EXPECT_EQ(s->agreed().patch, 1u);

  // The listener's declarations, as recorded (their sequence numbers start at its initial one, 0).
  std::size_t sent = 0;
  // Sends the listener's batches up to the first that holds an answer, because our session has not
  // sent its query yet. The break leaves sent at the number written: with the first answer in
  // batch 4, batches 2 and 3 go out, sent is 2, and the later loop resumes at 2 + 2 = 4.
  for (std::size_t i = 2; i < listener.batches.size(); ++i, ++sent) {
    Reader r(listener.batches[i]);
    static_cast<void>(decode_transport(r));   // past the transport header, to its messages
    bool answer = false;
    while (auto m = next_network(r)) answer = answer || is_response(*m);
    if (answer) break;
    write_batch(theirs_fd, listener.batches[i]);
  }
  for (const auto& m : ours_to_send.first) {
    s->send(m);
    s->flush();
  }
  // Reading our messages here also sets the order: the query has reached the peer before its
  // answers are written below.
  EXPECT_EQ(read_network(theirs_fd, ours_to_send.first.size()), hex_of(ours_to_send.first));
  for (std::size_t i = 2 + sent; i < listener.batches.size(); ++i) write_batch(theirs_fd, listener.batches[i]);
  ASSERT_TRUE(o.wait_delivered(listener.network.size()));
  EXPECT_EQ(hex_of(o.delivered()), hex_of(listener.network));

  // The recorded programs end a session by closing the connection.
  end_stream(theirs_fd);
  // ended() is an optional that is dereferenced next, so the wait has to succeed first.
  ASSERT_TRUE(o.wait_end());
  EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::EndOfStream) << o.ended()->to_string();
  close_fd(theirs_fd);
}

// We accept; the peer plays the connector's recorded bytes, with our cookie in its OPEN syn.
TEST_P(TraceSession, AcceptsTheConnectorsBytes) {
  const auto trace = proto::test::load_trace(GetParam());
  const Buffer to_listener = trace.stream(true), to_connector = trace.stream(false);
  const auto connector = proto::test::walk_stream(to_listener);
  const auto listener = proto::test::walk_stream(to_connector);
  const Part ours_to_send = split(listener);

  auto [ours, theirs_fd] = tcp_pair();
  Ours o;
  // Runs on the session's task. All recorded answers go out for each Request, so this suits traces
  // with a single query; a second one would repeat them. ours_to_send is captured by reference and
  // declared before o, so it is destroyed after it.
  o.start(ours, LinkKind::Stream, false, config(0x20), [&](Session& s, const NetworkMessage& m) {
    if (!std::holds_alternative<Request>(m)) return;
    for (const auto& a : ours_to_send.answers) s.send(a);
    s.flush();
  });

  write_batch(theirs_fd, connector.batches.at(0));  // INIT syn
  const auto ack_bytes = read_batch(theirs_fd);
  ASSERT_TRUE(ack_bytes);
  const auto ack = std::get<Init>(decode_one(*ack_bytes));
  EXPECT_TRUE(ack.ack);
  EXPECT_EQ(ack.zid, config(0x20).zid);
  EXPECT_EQ(ack.sizes, (InitSizes{Resolution{0x0a}, 2048}));  // the connector's offer, taken
  EXPECT_EQ(ack.ext.patch, 1u);
  EXPECT_EQ(ack.cookie.size(), 16u);
  // The recorded OPEN carries the cookie of the recorded listener. Our acceptor issued its own, so
  // the message is decoded, given that cookie and encoded again.
  Open syn = std::get<Open>(connector.transport.at(1));
  syn.cookie = ack.cookie;
  Buffer syn_bytes;
  Writer w(syn_bytes);
  encode(w, TransportMessage{syn});
  write_batch(theirs_fd, syn_bytes);
  const auto open_ack = read_batch(theirs_fd);
  ASSERT_TRUE(open_ack);
  EXPECT_TRUE(std::get<Open>(decode_one(*open_ack)).ack);
  ASSERT_TRUE(o.wait_open());
  const auto s = o.session();
  // Flushed before the connector's batches are written, so these messages precede the answers that
  // the query sets off, as in the recording.
  for (const auto& m : ours_to_send.first) s->send(m);
  s->flush();

  for (std::size_t i = 2; i < connector.batches.size(); ++i) write_batch(theirs_fd, connector.batches[i]);
  EXPECT_EQ(read_network(theirs_fd, listener.network.size()), hex_of(listener.network));
  ASSERT_TRUE(o.wait_delivered(connector.network.size()));
  EXPECT_EQ(hex_of(o.delivered()), hex_of(connector.network));

  s->close();
  // The very next batch has to be the CLOSE, as std::get accepts nothing else. The 10 s lease
  // keeps keep-alives rare enough not to come in between.
  const auto close = read_batch(theirs_fd);
  ASSERT_TRUE(close);
  EXPECT_EQ(std::get<Close>(decode_one(*close)), (Close{close_reason::kGeneric, true}));
  EXPECT_TRUE(wait_end_of_stream(theirs_fd));
  ASSERT_TRUE(o.wait_end());
  EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::Closed);
  close_fd(theirs_fd);
}

// The last argument makes the trace name part of the test name, so trace names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, TraceSession,
                         ::testing::Values("pubsub", "query", "liveliness", "liveliness_get", "fragmented", "keepalive"),
                         [](const auto& info) { return info.param; });

// Scope 0 means the key is spelled out in full, so no key declaration has to be sent before the
// push.
NetworkMessage push(std::string_view payload) {
  return Push{WireExpr{0, "demo/x", false}, {}, Put{{}, {}, {}, {}, View::of(payload)}};
}
std::string payload_of(const Buffer& message) {
  Reader r(message);
  return std::string(std::get<Put>(std::get<Push>(decode_network(r)).body).payload.text());
}

// Our session in both roles, on a stream and on datagrams: small and fragmented messages both
// ways on both channels, then CLOSE.
TEST(ZenohSession, BothRolesOnTcpAndUdp) {
  for (const LinkKind kind : {LinkKind::Datagram, LinkKind::Stream}) {
    SCOPED_TRACE(kind == LinkKind::Stream ? "tcp" : "udp");
    auto [a, b] = kind == LinkKind::Stream ? tcp_pair() : udp_pair();
    auto ca = config(1), cb = config(2);
    // The smaller offer wins, and each side gets to be the smaller one: on TCP 65535 against 4096
    // gives the acceptor's 4096, on UDP 1400 against 4096 gives the connector's 1400.
    ca.batch_size = kind == LinkKind::Stream ? 65535 : 1400;
    cb.batch_size = 4096;
    cb.resolution = Resolution{0x00};  // 8-bit sequence numbers: the long exchange wraps around
    Ours connector, acceptor;
    acceptor.start(b, kind, false, cb);
    connector.start(a, kind, true, ca);
    ASSERT_TRUE(connector.wait_open());
    ASSERT_TRUE(acceptor.wait_open());
    // A datagram holds at most 8192 bytes of batch.
    EXPECT_EQ(connector.session()->agreed().batch_size, kind == LinkKind::Stream ? 4096 : 1400);
    EXPECT_EQ(acceptor.session()->agreed().resolution, Resolution{0x00});
    EXPECT_EQ(connector.session()->agreed().zid, cb.zid);

    std::string big(20000, ' ');
    // A running alphabet rather than one repeated letter, so that pieces joined in the wrong order
    // show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
    std::vector<std::string> expect;
    for (int i = 0; i < 300; ++i) {
      // Six of the 300 messages are big: i = 7, 57, 107, 157, 207 and 257. At 20000 bytes each
      // needs at least 5 pieces in batches of 4096 and at least 15 in batches of 1400.
      const std::string p = i % 50 == 7 ? big : "m" + std::to_string(i);
      expect.push_back(p);
      connector.session()->send(push(p), true);
      // The acceptor switches channel with every message while the connector stays on one. Both
      // results are compared with the same list, so order has to hold across the channels as well.
      acceptor.session()->send(push(p), i % 2 == 0);
      if (i % 10 == 9) {
        connector.session()->flush();
        acceptor.session()->flush();
        // In step, so that no socket buffer overflows (a lost datagram on the reliable channel is a gap).
        ASSERT_TRUE(acceptor.wait_delivered(i + 1)) << i;
        ASSERT_TRUE(connector.wait_delivered(i + 1)) << i;
      }
    }
    ASSERT_TRUE(acceptor.wait_delivered(expect.size()));
    ASSERT_TRUE(connector.wait_delivered(expect.size()));
    std::vector<std::string> got_a, got_c;
    for (const auto& m : acceptor.delivered()) got_a.push_back(payload_of(m));
    for (const auto& m : connector.delivered()) got_c.push_back(payload_of(m));
    EXPECT_EQ(got_a, expect);
    EXPECT_EQ(got_c, expect);

    // One close gives two different ends: the side that called it reports Closed, the side that
    // received the message reports PeerClosed.
    connector.session()->close(close_reason::kGeneric);
    ASSERT_TRUE(acceptor.wait_end());
    EXPECT_EQ(acceptor.ended()->kind, SessionEnd::Kind::PeerClosed) << acceptor.ended()->to_string();
    ASSERT_TRUE(connector.wait_end());
    EXPECT_EQ(connector.ended()->kind, SessionEnd::Kind::Closed);
  }
}

// A scripted listener that opens a session with a short lease and then says nothing more.
struct SilentListener {
  // Borrowed: the struct does not close it, the test does.
  int fd;
  // The lease announced in the OPEN ack, which is how long our session puts up with this peer's
  // silence.
  std::chrono::milliseconds lease;
  LinkKind kind = LinkKind::Stream;
  // Call it after the session has started as connector, since it first waits for the INIT syn. A
  // failed ASSERT returns from this method only; the test goes on and stops at its own wait_open.
  void open() {
    ASSERT_TRUE(read_batch(fd, kind));  // INIT syn
    Buffer ack;
    Writer w(ack);
    Zid z;
    z.bytes.fill(9);
    InitExts patched;
    patched.patch = 1;  // marks the first piece of each fragmented message
    encode(w, TransportMessage{Init{true, kProtocolVersion, WhatAmI::Peer, z, std::nullopt, View::of("c"), patched}});
    write_batch(fd, ack, kind);
    ASSERT_TRUE(read_batch(fd, kind));  // OPEN syn
    Buffer open;
    Writer ow(open);
    // The third value is the peer's initial sequence number: the first frame or fragment our
    // session accepts from it is number 0.
    encode(ow, TransportMessage{Open{true, static_cast<std::uint64_t>(lease.count()), 0, {}, {}}});
    write_batch(fd, open, kind);
  }
};

// On UDP the session's reader waits in a thread of its own: the expiry's shutdown ends that wait.
TEST(ZenohSession, KeepsItsLeaseAndClosesASilentPeer) {
  for (const LinkKind kind : {LinkKind::Stream, LinkKind::Datagram}) {
    SCOPED_TRACE(kind == LinkKind::Stream ? "tcp" : "udp");
    auto [ours, theirs] = kind == LinkKind::Stream ? tcp_pair() : udp_pair();
    Ours o;
    // The two leases do different jobs: our 200 ms sets the pace of our keep-alives, the peer's
    // 600 ms decides when its silence has lasted too long.
    o.start(ours, kind, true, config(3, std::chrono::milliseconds(200)));
    SilentListener{theirs, std::chrono::milliseconds(600), kind}.open();
    ASSERT_TRUE(o.wait_open());
    // Keep-alives while the peer is silent, then CLOSE for the expired lease, then the end.
    std::size_t keep_alives = 0;
    std::optional<Close> close;
    const auto start = std::chrono::steady_clock::now();
    // Ends at the CLOSE, at the end of the stream, or when nothing comes for 5 s. In the last two
    // cases close stays empty and the ASSERT below fails.
    while (const auto b = read_batch(theirs, kind)) {
      const auto m = decode_one(*b);
      if (std::holds_alternative<KeepAlive>(m)) ++keep_alives;
      if (const auto* c = std::get_if<Close>(&m)) {
        close = *c;
        break;
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // About 12 would fit into 600 ms; asking for 3 leaves room for a slow machine.
    EXPECT_GE(keep_alives, 3u);  // every 50 ms, a quarter of our lease
    ASSERT_TRUE(close);
    EXPECT_EQ(close->reason, close_reason::kExpired);
    // Less than the full 600 ms, because the session counts from the OPEN ack, which came shortly
    // before start was taken.
    EXPECT_GE(took, std::chrono::milliseconds(550));
    // Datagrams have no end of stream to wait for.
    if (kind == LinkKind::Stream) {
      EXPECT_TRUE(wait_end_of_stream(theirs));
    }
    ASSERT_TRUE(o.wait_end());
    EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::Expired);
    close_fd(theirs);
  }
}

TEST(ZenohSession, APeerThatKeepsTalkingIsKept) {
  auto [ours, theirs] = tcp_pair();
  Ours o;
  o.start(ours, LinkKind::Stream, true, config(3, std::chrono::milliseconds(200)));
  SilentListener{theirs, std::chrono::milliseconds(300)}.open();
  ASSERT_TRUE(o.wait_open());
  const Buffer keep_alive{0x04};
  for (int i = 0; i < 12; ++i) {  // 1.2 s: four leases of the peer
    write_batch(theirs, keep_alive);
    // Returns as soon as a batch of ours comes and waits 100 ms at most, so the peer's keep-alives
    // are spread out yet stay well inside the 300 ms lease it announced.
    const auto b = read_batch(theirs, LinkKind::Stream, 100);
    if (b) {
      EXPECT_FALSE(std::holds_alternative<Close>(decode_one(*b)));
    }
  }
  // Still open here. Ending the stream next must give EndOfStream, which tells this end apart from
  // an expired lease.
  EXPECT_FALSE(o.ended());
  end_stream(theirs);
  ASSERT_TRUE(o.wait_end());
  EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::EndOfStream);
  close_fd(theirs);
}

TEST(ZenohSession, MalformedInputEndsTheSessionWithClose) {
  // The encoder writes a valid reliable frame header, and the network part is appended as raw
  // bytes, so it can hold what the encoder would not produce.
  auto frame = [](std::uint64_t sn, std::string_view network_hex) {
    Buffer b;
    Writer w(b);
    encode(w, TransportMessage{Frame{true, sn, std::nullopt, {}}});
    const auto n = proto::test::hex(network_hex);
    b.insert(b.end(), n.begin(), n.end());
    return b;
  };
  // Number 0 is the one expected, so the order is right. But open() announced patch 1, under which
  // a first piece is marked, and this unmarked piece continues nothing.
  auto continuation = [] {
    Buffer b;
    Writer w(b);
    encode(w, TransportMessage{Fragment{true, true, 0, std::nullopt, false, false, View::of("xyz")}});
    return b;
  };
  struct Case {
    const char* what;
    Buffer batch;
    // Compared as a whole, so a case passes only if the fault, the message and the field all
    // match.
    CodecError error;
  };
  // Each batch is the first after the handshake, when number 0 is due. The frames numbered 0
  // therefore fail on their contents, while the one numbered 1 fails on its number.
  const Case cases[] = {
      {"unknown mandatory extension", frame(0, "9d 01 3e 05 01 00"), {Fault::UnknownMandatoryExtension, "PUSH", "extension"}},
      {"length past the batch", frame(0, "1d 00 01 10 61"), {Fault::PastBatch, "PUT", "payload"}},
      {"reliable gap", frame(1, "1e 1a"), {Fault::ReliableGap, "FRAME", "sn"}},
      {"fragment without start", continuation(), {Fault::FragmentWithoutStart, "FRAGMENT", "sn"}},
      {"a second INIT", proto::test::hex("01 09 01 01"), {Fault::Unexpected, "INIT", ""}},
  };
  // Each case ends its session, so each gets a fresh connection and handshake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ours, theirs] = tcp_pair();
    Ours o;
    o.start(ours, LinkKind::Stream, true, config(4));
    SilentListener{theirs, std::chrono::seconds(10)}.open();
    ASSERT_TRUE(o.wait_open());
    write_batch(theirs, c.batch);
    std::optional<Close> close;
    while (const auto b = read_batch(theirs)) {
      const auto m = decode_one(*b);
      if (const auto* cl = std::get_if<Close>(&m)) {
        close = *cl;
        break;
      }
    }
    ASSERT_TRUE(close);
    // The peer sees the same reason in every case; which fault it was shows only in our own
    // SessionEnd.
    EXPECT_EQ(close->reason, close_reason::kInvalid);
    EXPECT_TRUE(wait_end_of_stream(theirs));
    ASSERT_TRUE(o.wait_end());
    EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::Refused);
    EXPECT_EQ(o.ended()->error, c.error) << o.ended()->to_string();
    close_fd(theirs);
  }
}

TEST(ZenohSession, TheAcceptorChecksItsCookie) {
  auto [ours, theirs] = tcp_pair();
  Ours o;
  o.start(ours, LinkKind::Stream, false, config(5));
  Buffer syn;
  Writer w(syn);
  encode(w, TransportMessage{Init{false, kProtocolVersion, WhatAmI::Peer, config(6).zid, std::nullopt, {}, {}}});
  write_batch(theirs, syn);
  const auto ack = read_batch(theirs);
  ASSERT_TRUE(ack);
  ASSERT_EQ(std::get<Init>(decode_one(*ack)).cookie.size(), 16u);
  Buffer open;
  Writer ow(open);
  // 14 bytes against the 16 issued, so it cannot match by chance.
  encode(ow, TransportMessage{Open{false, 10000, 0, View::of("not the cookie"), {}}});
  write_batch(theirs, open);
  const auto close = read_batch(theirs);
  ASSERT_TRUE(close);
  EXPECT_EQ(std::get<Close>(decode_one(*close)).reason, close_reason::kInvalid);
  EXPECT_TRUE(wait_end_of_stream(theirs));
  // wait_end also returns when the handshake fails. The cause is then in open_failed(), since the
  // session never opened.
  ASSERT_TRUE(o.wait_end());
  ASSERT_TRUE(o.open_failed());
  EXPECT_EQ(o.open_failed()->error, (CodecError{Fault::BadValue, "OPEN", "cookie"}));
  close_fd(theirs);
}

TEST(ZenohSession, ABatchTooSmallForAFragmentIsRefused) {
  auto [ours, theirs] = tcp_pair();
  Ours o;
  o.start(ours, LinkKind::Stream, false, config(9));
  Buffer syn;
  Writer w(syn);
  // Offers a batch size of 8 bytes. The acceptor refuses at the INIT, so its first batch is
  // already the CLOSE and no cookie is ever issued.
  encode(w, TransportMessage{Init{false, kProtocolVersion, WhatAmI::Peer, config(6).zid, InitSizes{Resolution{}, 8}, {}, {}}});
  write_batch(theirs, syn);
  const auto close = read_batch(theirs);
  ASSERT_TRUE(close);
  EXPECT_EQ(std::get<Close>(decode_one(*close)).reason, close_reason::kInvalid);
  ASSERT_TRUE(o.wait_end());
  ASSERT_TRUE(o.open_failed());
  EXPECT_EQ(o.open_failed()->error, (CodecError{Fault::BadValue, "INIT", "batch_size"}));
  close_fd(theirs);
}

TEST(ZenohSession, APeersCloseEndsTheSession) {
  auto [ours, theirs] = tcp_pair();
  Ours o;
  o.start(ours, LinkKind::Stream, true, config(7));
  SilentListener{theirs, std::chrono::seconds(10)}.open();
  ASSERT_TRUE(o.wait_open());
  Buffer close;
  Writer w(close);
  // A reason other than the generic one, so the check below shows that the peer's value is passed
  // on.
  encode(w, TransportMessage{Close{close_reason::kMaxLinks, false}});
  write_batch(theirs, close);
  // The peer has not closed its socket: our session must end the stream itself on receiving the
  // CLOSE.
  EXPECT_TRUE(wait_end_of_stream(theirs));
  ASSERT_TRUE(o.wait_end());
  EXPECT_EQ(o.ended()->kind, SessionEnd::Kind::PeerClosed);
  EXPECT_EQ(o.ended()->reason, close_reason::kMaxLinks);
  close_fd(theirs);
}

// Writing on a connection the peer has closed ends the session; it does not end the process.
TEST(ZenohSession, WritingToAClosedConnectionEndsTheSession) {
  auto [ours, theirs] = tcp_pair();
  Ours o;
  o.start(ours, LinkKind::Stream, true, config(8));
  SilentListener{theirs, std::chrono::seconds(10)}.open();
  ASSERT_TRUE(o.wait_open());
  close_fd(theirs);
  const std::string big(60000, 'z');
  // 50 times 60000 bytes is 3 MB. The first writes after the close can still succeed, as the
  // kernel just buffers them; the failure shows on later ones. Some calls may come after the
  // session has ended, so send and flush have to cope with that.
  for (int i = 0; i < 50; ++i) {
    o.session()->send(push(big));
    o.session()->flush();
  }
  ASSERT_TRUE(o.wait_end());
  const auto kind = o.ended()->kind;
  // Which one it is depends on timing: the reader may see the stream's end first, or the reset
  // caused by our writes may arrive before that.
  EXPECT_TRUE(kind == SessionEnd::Kind::EndOfStream || kind == SessionEnd::Kind::LinkFailed) << o.ended()->to_string();
}

}  // namespace
}  // namespace zarn::client::zenoh::transport

namespace zarn::client::zenoh::transport {
namespace {

// A datagram link takes what queued before it read, in order and whole, skips empty datagrams, refuses one past
// the batch size, and still wakes for a datagram that comes once it found the socket empty.
TEST(ZenohLink, ADatagramLinkReadsQueuedAndLateDatagramsInOrder) {
  auto [ours, theirs] = udp_pair();
  auto runtime = rt::Runtime::multi_thread(rt::RuntimeOptions{.workers = 2}).value();
  const std::vector<std::string> queued = {"one", "", "two", "three", "", "four", "five"};
  // All seven are queued before the link exists. An empty datagram is a real one on UDP: send
  // returns 0 for it, which equals its size.
  for (const auto& d : queued) ASSERT_EQ(::send(theirs, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  auto read_all = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto link = Link::adopt(co_await asio::this_coro::executor, ours, LinkKind::Datagram);
    std::vector<std::string> got;
    // Five reads for seven queued datagrams: the two empty ones must not use up a read or look
    // like an end.
    for (int i = 0; i < 5; ++i) {
      auto b = co_await link->read_batch(64);
      // Returning early gives a shorter list, which the comparison at the end reports.
      if (!b) co_return got;
      got.emplace_back(reinterpret_cast<const char*>(b->data()), b->size());
    }
    // The delay makes it likely that the next read has found the socket empty and is waiting when
    // the datagram comes.
    std::thread late([fd = theirs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)::send(fd, "late", 4, 0);
      // 100 bytes against the limit of 64 given to read_batch: it must be refused, not cut short.
      const std::string big(100, 'x');
      (void)::send(fd, big.data(), big.size(), 0);
    });
    auto b = co_await link->read_batch(64);
    if (b) got.emplace_back(reinterpret_cast<const char*>(b->data()), b->size());
    auto too_large = co_await link->read_batch(64);
    // Needed on every path from here, as destroying a thread that was not joined ends the process.
    late.join();
    got.push_back(too_large ? "read" : too_large.error().kind == LinkEnd::Kind::TooLarge ? "too large" : "failed");
    co_return got;
  };
  // The coroutine uses the lambda's captures while it runs, so read_all has to stay a named local
  // that outlives this call.
  const auto got = runtime->block_on(read_all());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four", "five", "late", "too large"}));
  close_fd(theirs);
  runtime->shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarn::client::zenoh::transport
