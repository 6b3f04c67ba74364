// The channels without a link: batching, fragmentation, sequence numbers and their wrap-around,
// the reliable gap and the fragment without start.
#include <gtest/gtest.h>

#include "../proto/hex.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/transport/channels.hpp"

namespace zarn::client::zenoh::transport {
namespace {

using namespace proto;

NetworkMessage push(std::string_view payload, std::uint16_t scope = 1) {
  return Push{WireExpr{scope, {}, true}, {}, Put{{}, {}, {}, {}, View::of(payload)}};
}

struct Received {
  std::vector<std::string> payloads;
  std::vector<bool> reliable;
  RxResult last;
};

// Feeds every batch of a transmit queue's bytes to rx.
Received feed(RxChannels& rx, const Buffer& framed) {
  Received out;
  StreamBatches batches(framed);
  while (auto b = batches.next()) {
    out.last = rx.batch(*b, [&](const NetworkMessage& m, bool rel) {
      const auto& p = std::get<Push>(m);
      out.payloads.emplace_back(std::get<Put>(p.body).payload.text());
      out.reliable.push_back(rel);
    });
    if (out.last.error || out.last.close) break;
  }
  return out;
}

std::size_t count_batches(const Buffer& framed) {
  std::size_t n = 0;
  StreamBatches batches(framed);
  while (batches.next()) ++n;
  return n;
}

TEST(ZenohChannels, SmallMessagesShareOneFrame) {
  TxQueue tx(2048, SnSpace{32}, 7, true);
  for (int i = 0; i < 10; ++i) tx.push(push("m"), true);
  tx.push(push("best effort"), false);
  tx.push(TransportMessage{KeepAlive{}});
  tx.push(push("after the keep-alive"), true);
  Buffer out;
  tx.take(out);
  ASSERT_EQ(count_batches(out), 1u);
  // One batch: FRAME(reliable, 7) with ten messages, FRAME(best effort, 7), KEEP_ALIVE, FRAME(reliable, 8).
  StreamBatches batches(out);
  Reader r(*batches.next());
  std::vector<std::string> seen;
  while (!r.empty()) {
    const auto t = decode_transport(r);
    ASSERT_TRUE(r.ok());
    if (const auto* f = std::get_if<Frame>(&t)) {
      std::size_t n = 0;
      while (next_network(r)) ++n;
      seen.push_back(std::string(f->reliable ? "R" : "B") + std::to_string(f->sn) + "x" + std::to_string(n));
    } else {
      seen.push_back(name_of(t));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"R7x10", "B7x1", "KEEP_ALIVE", "R8x1"}));
  RxChannels rx(SnSpace{32}, 7, true);
  const auto got = feed(rx, out);
  EXPECT_FALSE(got.last.error);
  EXPECT_EQ(got.payloads.size(), 12u);
  EXPECT_EQ(got.payloads.back(), "after the keep-alive");
}

TEST(ZenohChannels, AFullBatchStartsTheNext) {
  TxQueue tx(64, SnSpace{32}, 0, true);
  const std::string p(20, 'x');
  for (int i = 0; i < 6; ++i) tx.push(push(p), true);
  Buffer out;
  tx.take(out);
  StreamBatches batches(out);
  std::size_t n = 0;
  while (auto b = batches.next()) {
    EXPECT_LE(b->size(), 64u);
    ++n;
  }
  EXPECT_GT(n, 1u);
  RxChannels rx(SnSpace{32}, 0, true);
  EXPECT_EQ(feed(rx, out).payloads.size(), 6u);
}

TEST(ZenohChannels, LargeMessagesTravelInFragments) {
  for (const bool reliable : {true, false}) {
    TxQueue tx(256, SnSpace{16}, 65530, true);
    std::string big(5000, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    tx.push(push("before"), reliable);
    tx.push(push(big), reliable);
    tx.push(push("after"), reliable);
    Buffer out;
    tx.take(out);
    StreamBatches batches(out);
    std::size_t pieces = 0;
    while (auto b = batches.next()) {
      ASSERT_LE(b->size(), 256u);
      Reader r(*b);
      const auto t = decode_transport(r);
      if (const auto* f = std::get_if<Fragment>(&t)) {
        EXPECT_EQ(f->first, pieces == 0);
        ++pieces;
      }
    }
    EXPECT_GT(pieces, 5000u / 256);
    RxChannels rx(SnSpace{16}, 65530, true);  // the pieces' sequence numbers wrap around
    const auto got = feed(rx, out);
    ASSERT_FALSE(got.last.error) << got.last.error->to_string();
    ASSERT_EQ(got.payloads.size(), 3u);
    EXPECT_EQ(got.payloads[1], big);
    EXPECT_EQ(got.payloads[2], "after");
  }
}

Buffer frame_batch(bool reliable, std::uint64_t sn, std::string_view payload) {
  Buffer out;
  const auto start = begin_stream_batch(out);
  Writer w(out);
  encode(w, TransportMessage{Frame{reliable, sn, std::nullopt, {}}});
  encode(w, push(payload));
  end_stream_batch(out, start);
  return out;
}

Buffer concat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ZenohChannels, SequenceNumbersWrapAroundTheirResolution) {
  RxChannels rx(SnSpace{8}, 254, true);
  const auto got = feed(rx, concat({frame_batch(true, 254, "a"), frame_batch(true, 255, "b"), frame_batch(true, 0, "c"),
                                    frame_batch(true, 1, "d")}));
  EXPECT_FALSE(got.last.error);
  EXPECT_EQ(got.payloads, (std::vector<std::string>{"a", "b", "c", "d"}));

  TxQueue tx(2048, SnSpace{8}, 255, true);
  Buffer out, all;
  for (int i = 0; i < 3; ++i) {  // each take closes the batch: a new FRAME each time
    tx.push(push("x"), true);
    tx.take(out);
    all.insert(all.end(), out.begin(), out.end());
  }
  std::vector<std::uint64_t> sns;
  StreamBatches batches(all);
  while (auto b = batches.next()) {
    Reader r(*b);
    sns.push_back(std::get<Frame>(decode_transport(r)).sn);
  }
  EXPECT_EQ(sns, (std::vector<std::uint64_t>{255, 0, 1}));
}

TEST(ZenohChannels, ReliableGapsAndBadSequenceNumbersAreRefused) {
  struct Case {
    const char* what;
    Buffer bytes;
    std::optional<CodecError> error;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {"a skipped reliable sn", concat({frame_batch(true, 10, "a"), frame_batch(true, 12, "b")}),
       CodecError{Fault::ReliableGap, "FRAME", "sn"}, {"a"}},
      {"a repeated reliable sn", concat({frame_batch(true, 10, "a"), frame_batch(true, 10, "a")}),
       CodecError{Fault::ReliableGap, "FRAME", "sn"}, {"a"}},
      {"a first reliable sn other than the initial one", frame_batch(true, 11, "a"),
       CodecError{Fault::ReliableGap, "FRAME", "sn"}, {}},
      {"an sn past the agreed resolution", frame_batch(true, 1ULL << 20, "a"), CodecError{Fault::PastBound, "FRAME", "sn"}, {}},
      // One counter for both channels, as some peers keep: reliable 10, best effort 11 and 12, reliable 13.
      {"one counter for both channels",
       concat({frame_batch(true, 10, "a"), frame_batch(false, 11, "b"), frame_batch(false, 12, "c"), frame_batch(true, 13, "d")}),
       std::nullopt, {"a", "b", "c", "d"}},
      {"best effort late or repeated is dropped",
       concat({frame_batch(false, 15, "a"), frame_batch(false, 12, "late"), frame_batch(false, 15, "again"),
               frame_batch(false, 20, "b")}),
       std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) {
    RxChannels rx(SnSpace{16}, 10, true);
    const auto got = feed(rx, c.bytes);
    EXPECT_EQ(got.last.error, c.error) << c.what;
    EXPECT_EQ(got.payloads, c.delivered) << c.what;
  }
}

Buffer fragment_batch(bool reliable, std::uint64_t sn, bool first, bool more, std::string_view piece) {
  Buffer out;
  const auto start = begin_stream_batch(out);
  Writer w(out);
  encode(w, TransportMessage{Fragment{reliable, more, sn, std::nullopt, first, false, View::of(piece)}});
  end_stream_batch(out, start);
  return out;
}

TEST(ZenohChannels, AFragmentWithoutStartIsRefusedOnTheReliableChannel) {
  Buffer whole;
  Writer w(whole);
  encode(w, push("joined"));
  const std::string_view text(reinterpret_cast<const char*>(whole.data()), whole.size());
  {
    RxChannels rx(SnSpace{32}, 0, true);
    const auto got = feed(rx, fragment_batch(true, 0, false, true, text.substr(0, 3)));
    EXPECT_EQ(got.last.error, (CodecError{Fault::FragmentWithoutStart, "FRAGMENT", "sn"}));
  }
  {
    // Best effort: a message whose start was lost is dropped, and the next one still arrives.
    RxChannels rx(SnSpace{32}, 0, true);
    const auto got = feed(rx, concat({fragment_batch(false, 0, false, false, text.substr(3)),
                                      fragment_batch(false, 1, true, true, text.substr(0, 3)),
                                      fragment_batch(false, 2, false, false, text.substr(3))}));
    EXPECT_FALSE(got.last.error);
    EXPECT_EQ(got.payloads, (std::vector<std::string>{"joined"}));
  }
  {
    // A piece lost in between ends that message on the best-effort channel.
    RxChannels rx(SnSpace{32}, 0, true);
    const auto got = feed(rx, concat({fragment_batch(false, 0, true, true, text.substr(0, 3)),
                                      fragment_batch(false, 2, false, false, text.substr(3))}));
    EXPECT_FALSE(got.last.error);
    EXPECT_TRUE(got.payloads.empty());
  }
}

TEST(ZenohChannels, InitOrOpenInsideASessionIsRefused) {
  Buffer b;
  const auto start = begin_stream_batch(b);
  Writer w(b);
  encode(w, TransportMessage{Open{}});
  end_stream_batch(b, start);
  RxChannels rx(SnSpace{32}, 0, true);
  EXPECT_EQ(feed(rx, b).last.error, (CodecError{Fault::Unexpected, "OPEN", ""}));
}

}  // namespace
}  // namespace zarn::client::zenoh::transport
