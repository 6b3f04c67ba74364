// A real Zenoh 1.x peer's bytes (traces/): every message decodes to what happened, and our encoder
// given the same values writes the same bytes.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "traces.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"

namespace zarn::client::zenoh::proto {
namespace {

using test::hex;
using test::load_trace;
using test::to_hex;
using test::Walk;
using test::walk_stream;

// The decoded messages hold views into these streams, so the bytes must live as long as the walks
// made from them.
struct Sides {
  Buffer to_listener_bytes, to_connector_bytes;
  Walk connector, listener;  // what each side sent
};
// Loads a trace and decodes both directions. A stream is named after its receiver and a walk after
// its sender, so the bytes going to the listener give the connector's walk.
Sides walk(const std::string& name) {
  const auto t = load_trace(name);
  // load_trace returns an empty trace when the file cannot be read or parsed, so this check is
  // where that shows.
  EXPECT_FALSE(t.chunks.empty()) << name;
  Sides s;
  s.to_listener_bytes = t.stream(true);
  s.to_connector_bytes = t.stream(false);
  // The walk runs over the buffer stored in s, not over a temporary, because the messages it
  // returns point into that buffer.
  s.connector = walk_stream(s.to_listener_bytes);
  s.listener = walk_stream(s.to_connector_bytes);
  EXPECT_EQ(s.connector.error, "") << name;
  EXPECT_EQ(s.listener.error, "") << name;
  return s;
}

// Picks the messages of one type out of a walk, in the order they were sent, so that a test can
// count and index them without the others between.
template <class T>
std::vector<T> all_of(const std::vector<TransportMessage>& ms) {
  std::vector<T> out;
  for (const auto& m : ms) {
    if (const auto* p = std::get_if<T>(&m)) out.push_back(*p);
  }
  return out;
}

// The keys and bodies a side sent, resolved through the declarations it made.
struct Said {
  std::vector<std::string> lines;
};
// Replays one side's network messages against a fresh key table and writes one line for each
// message kind it knows. Declarations enter the table in the order they were sent, so a key that
// uses an id before its declaration comes out as "<unresolved>" and fails the comparison in the
// test.
Said follow(const Walk& w, ExprTable::Side sender) {
  Said s;
  ExprTable t;
  auto key = [&](const WireExpr& k) {
    // The sender's own scopes are the sender side of the table.
    auto r = sender == ExprTable::Side::Remote ? t.received(k, "test") : t.sent(k, "test");
    return r ? r->text() : "<unresolved>";
  };
  for (const auto& m : w.network) {
    if (const auto* d = std::get_if<Declare>(&m)) {
      // The test is whether an id is present, not whether it is zero: interest 0 still gives the
      // prefix "(interest 0) ".
      const std::string via = d->interest_id ? "(interest " + std::to_string(*d->interest_id) + ") " : "";
      if (const auto* k = std::get_if<DeclareKeyExpr>(&d->body)) {
        // The declaration must enter the table before the next line, which looks the new id up
        // again. The line therefore shows what the table resolves the id to, not the key as it
        // stood in the message.
        EXPECT_TRUE(t.declare(sender, k->id, k->key));
        s.lines.push_back(via + "keyexpr " + std::to_string(k->id) + " " + key(WireExpr{k->id, {}, sender == ExprTable::Side::Remote}));
      } else if (const auto* u = std::get_if<UndeclareKeyExpr>(&d->body)) {
        s.lines.push_back(via + "undeclare keyexpr " + std::to_string(u->id));
      } else if (const auto* sub = std::get_if<DeclareSubscriber>(&d->body)) {
        s.lines.push_back(via + "subscriber " + key(sub->key));
      } else if (const auto* q = std::get_if<DeclareQueryable>(&d->body)) {
        s.lines.push_back(via + "queryable " + key(q->key));
      } else if (const auto* tk = std::get_if<DeclareToken>(&d->body)) {
        s.lines.push_back(via + "token " + key(tk->key));
      } else if (std::holds_alternative<DeclareFinal>(d->body)) {
        s.lines.push_back(via + "final");
      } else {
        s.lines.push_back(via + "other declaration");
      }
    } else if (const auto* p = std::get_if<Push>(&m)) {
      const auto* put = std::get_if<Put>(&p->body);
      // Payloads of up to 64 bytes are printed as text and longer ones by size, so the value of
      // the fragmented trace reads "100000 bytes". A push without a Put prints "del".
      s.lines.push_back("put " + key(p->key) + " " +
                        (put ? (put->payload.size() > 64 ? std::to_string(put->payload.size()) + " bytes"
                                                         : std::string(put->payload.text()))
                             : "del"));
    } else if (const auto* q = std::get_if<Request>(&m)) {
      s.lines.push_back("query " + key(q->key) + " body " +
                        (q->body.body ? std::string(q->body.body->payload.text()) : "none"));
    } else if (const auto* r = std::get_if<Response>(&m)) {
      const auto* reply = std::get_if<Reply>(&r->body);
      // Stays null both for a response that is not a Reply and for a Reply that carries no Put;
      // either prints "other".
      const auto* put = reply ? std::get_if<Put>(&reply->body) : nullptr;
      s.lines.push_back("reply " + std::to_string(r->request_id) + " " + key(r->key) + " " +
                        (put ? std::string(put->payload.text()) : "other"));
    } else if (const auto* f = std::get_if<ResponseFinal>(&m)) {
      s.lines.push_back("reply final " + std::to_string(f->request_id));
    } else if (const auto* i = std::get_if<Interest>(&m)) {
      s.lines.push_back("interest " + std::to_string(i->id) + " " + (i->key ? key(*i->key) : "all"));
    }
  }
  return s;
}

using Lines = std::vector<std::string>;

// Re-encoding every decoded batch gives the batch back.
void expect_same_bytes(const Walk& w) {
  // The walk's message lists run over the whole stream, not per batch, so net and t must go on
  // counting from one batch to the next.
  std::size_t net = 0;
  std::size_t t = 0;
  for (const auto& batch : w.batches) {
    Buffer out;
    Writer wr(out);
    Reader r(batch);
    while (!r.empty() && r.ok()) {
      const TransportMessage m = decode_transport(r);
      // Each batch is decoded a second time to learn where its messages lie; this keeps the second
      // pass in step with the walk.
      ASSERT_EQ(m.index(), w.transport[t++].index());
      if (const auto* f = std::get_if<Frame>(&m)) {
        // Only the frame's header is encoded here. Its messages follow one by one from w.network,
        // so their own encoders are put to the test instead of the body being copied through.
        // next_network only tells how many there are.
        Frame head = *f;
        head.body = {};
        encode(wr, TransportMessage{head});
        while (auto n = next_network(r)) {
          encode(wr, w.network[net++]);
        }
      } else {
        encode(wr, m);
        // A last fragment completed one message in w.network that no frame carries, so it is
        // stepped over. In the fragmented trace net goes from 1 to 2 here, past the big put, and
        // the next frame then starts at the undeclaration.
        if (std::holds_alternative<Fragment>(m) && !std::get<Fragment>(m).more) ++net;
      }
    }
    // Compared as hexadecimal text, so that a failure prints readable bytes.
    EXPECT_EQ(to_hex(out), to_hex(batch));
  }
}

TEST(ZenohTrace, PubSub) {
  const auto s = walk("pubsub");
  const auto syn = all_of<Init>(s.connector.transport);
  const auto ack = all_of<Init>(s.listener.transport);
  ASSERT_EQ(syn.size(), 1u);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_FALSE(syn[0].ack);
  EXPECT_EQ(syn[0].version, kProtocolVersion);
  EXPECT_EQ(syn[0].whatami, WhatAmI::Peer);
  EXPECT_EQ(syn[0].zid.size, 16);
  EXPECT_EQ(syn[0].sizes, (InitSizes{Resolution{0x0a}, 2048}));
  EXPECT_EQ(syn[0].ext.patch, 1u);
  EXPECT_TRUE(ack[0].ack);
  EXPECT_TRUE(ack[0].cookie.empty());
  const auto open_syn = all_of<Open>(s.connector.transport);
  const auto open_ack = all_of<Open>(s.listener.transport);
  ASSERT_EQ(open_syn.size(), 1u);
  ASSERT_EQ(open_ack.size(), 1u);
  EXPECT_EQ(open_syn[0].lease_ms, 10000u);
  EXPECT_TRUE(open_ack[0].ack);
  EXPECT_EQ(open_ack[0].lease_ms, 10000u);
  EXPECT_EQ(all_of<KeepAlive>(s.connector.transport).size(), 1u);
  EXPECT_TRUE(all_of<Close>(s.connector.transport).empty());  // the session ended with the connection
  const auto frames = all_of<Frame>(s.connector.transport);
  // As many frames as the connector has network messages below: one key declaration, three puts
  // and one undeclaration.
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].reliable);
    // Sequence numbers start at 0 in this trace and rise by one for each frame, so they equal the
    // index.
    EXPECT_EQ(frames[i].sn, i);
  }
  EXPECT_EQ(follow(s.listener, ExprTable::Side::Remote).lines,
            (Lines{"(interest 0) keyexpr 1 demo", "(interest 0) subscriber demo/**", "(interest 0) final"}));
  EXPECT_EQ(follow(s.connector, ExprTable::Side::Remote).lines,
            (Lines{"keyexpr 1 demo/example/zenoh-pico-pub", "put demo/example/zenoh-pico-pub [   0] hello",
                   "put demo/example/zenoh-pico-pub [   1] hello", "put demo/example/zenoh-pico-pub [   2] hello",
                   "undeclare keyexpr 1"}));
  expect_same_bytes(s.connector);
  expect_same_bytes(s.listener);
}

TEST(ZenohTrace, Query) {
  const auto s = walk("query");
  EXPECT_EQ(follow(s.listener, ExprTable::Side::Remote).lines,
            (Lines{"(interest 0) keyexpr 1 demo/example/zenoh-pico-queryable",
                   "(interest 0) queryable demo/example/zenoh-pico-queryable", "(interest 0) final",
                   "reply 1 demo/example/** Queryable from Pico!", "reply final 1"}));
  EXPECT_EQ(follow(s.connector, ExprTable::Side::Remote).lines, (Lines{"query demo/example/** body request body"}));
  const auto& request = std::get<Request>(s.connector.network.at(0));
  EXPECT_EQ(request.id, 1u);
  EXPECT_EQ(request.timeout_ms, 10000u);
  EXPECT_EQ(request.ext.qos, 0x0du);
  EXPECT_EQ(request.body.consolidation, consolidation::kMonotonic);
  EXPECT_EQ(request.body.body->encoding, Encoding{});
  // The two declarations and the final take places 0 to 2 in the listener's list, so the reply is
  // at 3.
  const auto& response = std::get<Response>(s.listener.network.at(3));
  // The responder names itself by the id it gave in the handshake.
  EXPECT_EQ(response.responder->zid, all_of<Init>(s.listener.transport).at(0).zid);
  expect_same_bytes(s.connector);
  expect_same_bytes(s.listener);
}

TEST(ZenohTrace, Liveliness) {
  const auto s = walk("liveliness");
  EXPECT_EQ(follow(s.listener, ExprTable::Side::Remote).lines,
            (Lines{"(interest 0) keyexpr 1 group1/**", "(interest 0) final"}));
  EXPECT_EQ(follow(s.connector, ExprTable::Side::Remote).lines,
            (Lines{"keyexpr 1 group1/zenoh-pico", "token group1/zenoh-pico"}));
  expect_same_bytes(s.connector);
  expect_same_bytes(s.listener);

  const auto g = walk("liveliness_get");
  // The connector's own interest has id 1, but what the listener declares in this trace is still
  // tagged with interest 0.
  EXPECT_EQ(follow(g.listener, ExprTable::Side::Remote).lines,
            (Lines{"(interest 0) keyexpr 1 group1/zenoh-pico", "(interest 0) token group1/zenoh-pico",
                   "(interest 0) final"}));
  EXPECT_EQ(follow(g.connector, ExprTable::Side::Remote).lines, (Lines{"interest 1 group1/**"}));
  const auto& interest = std::get<Interest>(g.connector.network.at(0));
  EXPECT_EQ(interest.mode, interest_mode::kCurrent);
  EXPECT_EQ(interest.options, interest_option::kKeyExprs | interest_option::kTokens);
  expect_same_bytes(g.connector);
  expect_same_bytes(g.listener);
}

TEST(ZenohTrace, FragmentedValueIsReassembled) {
  const auto s = walk("fragmented");
  EXPECT_EQ(follow(s.connector, ExprTable::Side::Remote).lines,
            (Lines{"keyexpr 1 big/value", "put big/value 100000 bytes", "undeclare keyexpr 1"}));
  // Place 0 holds the key declaration. The put at 1 is the message joined from the fragments.
  const auto& put = std::get<Put>(std::get<Push>(s.connector.network.at(1)).body);
  ASSERT_EQ(put.payload.size(), 100000u);
  for (std::size_t i = 0; i < put.payload.size(); ++i) {
    // The value repeats the alphabet, so byte 26 is 'a' again. Checking each byte, and not just
    // the size, shows that the pieces were joined in order.
    ASSERT_EQ(put.payload[i], 'a' + i % 26) << i;
  }
  const auto pieces = all_of<Fragment>(s.connector.transport);
  // With at most 2044 payload bytes in a piece, as checked below, 100000 bytes need at least 49
  // pieces.
  ASSERT_GT(pieces.size(), 40u);
  EXPECT_TRUE(pieces.front().first);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].more, i + 1 < pieces.size());
    EXPECT_EQ(pieces[i].first, i == 0);
    // Counted from the first fragment's number, because frames sent earlier have already used
    // some.
    EXPECT_EQ(pieces[i].sn, pieces.front().sn + i);
    EXPECT_LE(pieces[i].payload.size() + 4, 2048u);  // within the batch size both sides agreed
  }
  expect_same_bytes(s.connector);
  expect_same_bytes(s.listener);
}

TEST(ZenohTrace, KeepAlivesOnAnIdleLink) {
  const auto s = walk("keepalive");
  EXPECT_EQ(all_of<Open>(s.connector.transport).at(0).lease_ms, 10000u);
  EXPECT_EQ(all_of<KeepAlive>(s.connector.transport).size(), 4u);
  EXPECT_EQ(all_of<KeepAlive>(s.listener.transport).size(), 3u);
  // Each side speaks well within the lease.
  const auto t = load_trace("keepalive");
  // A walk keeps no times, so the gaps are measured on the trace's chunks, for each direction by
  // itself. Chunks from the first 2000 ms are left out.
  for (bool dir : {true, false}) {
    // Negative means that no chunk of this direction has been counted yet, so the first one has no
    // gap to check.
    double last = -1;
    for (const auto& c : t.chunks) {
      if (c.to_listener != dir || c.t_ms < 2000) continue;
      if (last >= 0) {
        // Half of the 10000 ms lease, so a gap between two counted chunks must stay under 5000 ms.
        EXPECT_LT(c.t_ms - last, 10000 / 2);
      }
      last = c.t_ms;
    }
  }
  EXPECT_EQ(follow(s.connector, ExprTable::Side::Remote).lines, (Lines{"keyexpr 1 ka/token", "token ka/token"}));
  expect_same_bytes(s.connector);
  expect_same_bytes(s.listener);
}

TEST(ZenohTrace, Scout) {
  const auto t = load_trace("scout");
  ASSERT_EQ(t.chunks.size(), 1u);
  Reader r(t.chunks[0].bytes);  // a datagram: no length before it
  const auto m = decode_scouting(r);
  // Bytes left over would mean that the decoder stopped early, even if it reported no error.
  ASSERT_TRUE(r.ok() && r.empty());
  EXPECT_EQ(std::get<Scout>(m), (Scout{kProtocolVersion, scout_what::kRouter | scout_what::kPeer, std::nullopt}));
  Buffer out;
  Writer w(out);
  // A default Scout is encoded on purpose: this ties the defaults of the struct, as well as the
  // encoder, to the recorded bytes.
  encode(w, ScoutingMessage{Scout{}});
  EXPECT_EQ(to_hex(out), to_hex(t.chunks[0].bytes));
}

// Values written from scratch, as a session would, against the trace's bytes.
TEST(ZenohTrace, EncoderWritesThePeersBytes) {
  // Builds one batch as text: a frame header with an empty body, then the messages directly behind
  // it. The walk's batches have no length in front, so the two can be compared as they are.
  auto framed = [](bool reliable, std::uint64_t sn, std::initializer_list<NetworkMessage> ms) {
    Buffer out;
    Writer w(out);
    encode(w, TransportMessage{Frame{reliable, sn, std::nullopt, {}}});
    for (const auto& m : ms) encode(w, m);
    return to_hex(out);
  };
  const auto pub = walk("pubsub");
  // Batch 3 holds the frame with number 0 and batch 4 the one with number 1. The put names its key
  // by the id declared in batch 3, with no suffix.
  EXPECT_EQ(framed(true, 1, {Push{WireExpr{1, {}, true}, {}, Put{{}, {}, {}, {}, View::of("[   0] hello")}}}),
            to_hex(pub.connector.batches.at(4)));
  EXPECT_EQ(framed(true, 0, {Declare{{}, {}, DeclareKeyExpr{1, WireExpr{0, "demo/example/zenoh-pico-pub", false}}}}),
            to_hex(pub.connector.batches.at(3)));
  // The leading 0 is an interest id that is present, which is not the same on the wire as the
  // empty one in the declaration above.
  EXPECT_EQ(framed(true, 1, {Declare{0, {}, DeclareSubscriber{1, WireExpr{1, "/**", true}}}}),
            to_hex(pub.listener.batches.at(3)));
  const auto q = walk("query");
  EXPECT_EQ(framed(true, 0,
                   {Request{1, WireExpr{0, "demo/example/**", true}, {0x0d, {}, {}}, {}, {}, 10000,
                            Query{consolidation::kMonotonic, {}, {}, QueryBody{{}, View::of("request body")}, {}}}}),
            to_hex(q.connector.batches.at(3)));
  // The listener's fifth and last network message, in the frame numbered 4.
  EXPECT_EQ(framed(true, 4, {ResponseFinal{1, {}, {}}}), to_hex(q.listener.batches.back()));
  Buffer open;
  Writer w(open);
  encode(w, TransportMessage{Open{false, 10000, 0, {}, {}}});
  EXPECT_EQ(to_hex(open), to_hex(pub.connector.batches.at(1)));
}

}  // namespace
}  // namespace zarn::client::zenoh::proto
