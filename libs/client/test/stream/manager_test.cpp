// The stream manager and raw stream handles against the device simulator over loopback UDP: shared device
// streams, the last holder's CANCEL, refusals, a CANCEL that fails, cancel_all and the end of the streams.

#include <gtest/gtest.h>

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zarn/client/message/manager.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/stream/manager.hpp"
#include "zarn/client/stream/raw_stream.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/simulator.hpp"
#include "../support/sim_link.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Encodes a number the way the device messages carry it, independently of the code under test. For
// 300 the low byte of 300 | 0x80 is 0xAC, the shift leaves 2, and the result is AC 02. Zero still
// gives one byte, and 65535 gives three.
Bytes varint(std::uint16_t v) {
  Bytes out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits only, and the set top bit says that another byte follows.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v = static_cast<std::uint16_t>(v >> 7);
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Joins the parts in order, so an expected payload can mix fixed bytes with varints whose length
// depends on the value.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Starts from default faults, so the given rule is the only one that set_faults installs.
sim::Faults with_rule(const sim::ReplyRule& rule) {
  sim::Faults f;
  f.rules.push_back(rule);
  return f;
}

// A session with a simulated device and the session's stream manager.
struct Rig : test::SimLink {
  // Stays null when the session could not be set up, which is why each test that uses a Rig
  // asserts it before going on.
  std::shared_ptr<StreamManager> streams;
  sim::Resource blob;

  explicit Rig(MessageConfig config = MessageConfig::for_session(4000, 3)) : SimLink({}, config) {
    if (!mm) return;
    streams = StreamManager::create(*mm, hello(), runtime);
    blob = resource("sim/blob");
  }
  // Gives up the rig's hold on the manager while the SimLink base, whose message manager and
  // runtime it was created with, still exists.
  ~Rig() { streams.reset(); }

  // Runs the subscription to its end on the rig's runtime and wraps it in a handle. The handle
  // gets the manager's cancel sender, so dropping it releases the holder without a call to
  // cancel(). A failed subscription makes no handle and so releases nothing later.
  std::expected<RawStream, ClientError> subscribe(const sim::Resource& r) {
    auto sub = run(streams->subscribe(r.path, r.resource_id, r.node_id));
    if (!sub) return std::unexpected(sub.error());
    return RawStream(nullptr, std::move(*sub), r.path, streams->cancel_sender());
  }
};

TEST(StreamManager, TwoHoldersShareOneDeviceStreamAndTheLastReleaseSendsOneCancel) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  auto first = rig.subscribe(rig.blob);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = rig.subscribe(rig.blob);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  const std::uint16_t id = first->stream_id();
  EXPECT_EQ(second->stream_id(), id);
  EXPECT_EQ(rig.run(rig.streams->ref_count(id)), 2u);

  const auto subs = rig.received(msg::SUB);
  ASSERT_EQ(subs.size(), 1u) << "the second holder joins without a SUB";
  // The second byte is the request id. It is 1 here, 2 in the CANCEL and 3 in the next SUB, so one
  // count serves both kinds of request and the joining holder used none of it.
  EXPECT_EQ(subs[0].payload, cat({{0x01, 0x01}, varint(rig.blob.resource_id), {0x64}}));
  EXPECT_EQ(subs[0].header.node_id, rig.blob.node_id);

  // Each holder reads every message of the one device stream.
  auto a = first->blocking_recv();
  auto b = second->blocking_recv();
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_FALSE((*a)->empty());

  // Assigning an error destroys the RawStream held in the expected, just as leaving its scope
  // would.
  first = std::unexpected(ClientError::of(ClientError::Kind::NoData));  // drops the first holder
  // A drop only hands the id over and the manager counts it later, so the test polls for up to
  // about half a second instead of reading the count once.
  for (int i = 0; i < 100 && rig.run(rig.streams->ref_count(id)) != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.run(rig.streams->ref_count(id)), 1u);
  // Leaves time for a wrongly sent CANCEL to arrive; without the pause the empty log would prove
  // little.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.received(msg::CANCEL).empty());

  second = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  ASSERT_TRUE(rig.wait_received(msg::CANCEL, 1));
  std::this_thread::sleep_for(100ms);
  const auto cancels = rig.received(msg::CANCEL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].payload, cat({{0x01, 0x02}, varint(id)})) << "request id 2, then the stream id";
  // An id that the manager no longer holds counts as zero holders.
  EXPECT_EQ(rig.run(rig.streams->ref_count(id)), 0u);

  // A cancelled stream is never joined: a new holder sends a new SUB.
  auto again = rig.subscribe(rig.blob);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(rig.received(msg::SUB).size(), 2u);
  EXPECT_EQ(rig.received(msg::SUB)[1].payload, cat({{0x01, 0x03}, varint(rig.blob.resource_id), {0x64}}));
}

TEST(StreamManager, RefusedAndWronglyTypedRepliesOpenNothing) {
  struct Case {
    sim::ReplyRule rule;
    std::string text;
  };
  sim::ReplyRule refused;
  refused.request_type = msg::SUB;
  // Only the first SUB is answered with the fault, so the second subscribe below can succeed
  // without the rule being removed.
  refused.nth = 1;
  refused.status = 3;
  sim::ReplyRule wrong_type;
  wrong_type.request_type = msg::SUB;
  wrong_type.nth = 1;
  // A reply type the message layer does not know (0x41) never reaches the manager; one it routes does.
  wrong_type.reply_type = msg::PUB_RESP;
  for (const Case& c : {Case{refused, "SUB failed: status_code=3"}, Case{wrong_type, "Unexpected response type: 0x31"}}) {
    // A new rig for each case starts the rule's count and the log of received frames afresh.
    Rig rig;
    ASSERT_TRUE(rig.streams);
    rig.sim->set_faults(with_rule(c.rule));
    auto sub = rig.subscribe(rig.blob);
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error().kind, ClientError::Kind::Protocol);
    EXPECT_EQ(sub.error().text, c.text);
    // No entry was made: the next subscribe asks the device again.
    auto next = rig.subscribe(rig.blob);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(rig.received(msg::SUB).size(), 2u) << c.text;
  }
}

TEST(StreamManager, AFailedCancelStillReleasesItsHolder) {
  Rig rig(MessageConfig::for_session(400, 1));
  ASSERT_TRUE(rig.streams);
  // Subscribes at the manager itself and not through a RawStream: the explicit cancel below is
  // then the only release.
  auto sub = rig.run(rig.streams->subscribe("sim/blob", rig.blob.resource_id, rig.blob.node_id));
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  const std::uint16_t id = sub->stream_id;
  sim::ReplyRule drop;
  drop.request_type = msg::CANCEL;
  // The device never answers a CANCEL under this rule, so the request runs into its timeout.
  drop.drop = true;
  rig.sim->set_faults(with_rule(drop));

  auto cancelled = rig.run(rig.streams->cancel(id));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ClientError::Kind::OperationTimeout);
  EXPECT_EQ(rig.run(rig.streams->ref_count(id)), 0u) << "no holder is left counted";
  // Its receiver sees the end, and the next holder opens a new device stream.
  while (true) {
    auto m = sub->receiver.blocking_recv();
    // Messages still held and lag errors are read past; only the closed channel ends the loop.
    if (!m && m.error().is_closed()) break;
  }
  // Takes the drop rule away again, so that the CANCEL of the next holder is answered.
  rig.sim->set_faults({});
  auto next = rig.subscribe(rig.blob);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(rig.received(msg::SUB).size(), 2u);
}

TEST(StreamManager, CancelAllEndsEveryStreamForEveryHolder) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  EXPECT_TRUE(rig.run(rig.streams->cancel_all()).has_value()) << "nothing to cancel";
  EXPECT_TRUE(rig.received(msg::CANCEL).empty());

  auto first = rig.subscribe(rig.blob);
  auto second = rig.subscribe(rig.blob);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(rig.run(rig.streams->cancel_all()).has_value());
  // With two holders the count falls from two to one, and a CANCEL goes out only for the last one.
  // The receivers are ended all the same, as the loop below shows.
  EXPECT_EQ(rig.received(msg::CANCEL).size(), 0u) << "cancel_all releases one holder of two";
  // The session is closing: both holders see the end once they have read what is held.
  for (RawStream* s : {&*first, &*second}) {
    std::optional<ClientError> end;
    // The bound makes a stream that keeps delivering fail on the missing end instead of being read
    // forever.
    for (int i = 0; i < 2000 && !end; ++i) {
      auto m = s->blocking_recv();
      if (!m) end = m.error();
    }
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, ClientError::Kind::Disconnected);
    EXPECT_EQ(s->blocking_recv().error().kind, ClientError::Kind::Disconnected) << "for good";
  }
}

TEST(StreamManager, AMovedFromHandleReleasesNothingAndAPlainThreadDropDeliversTheId) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  auto sub = rig.subscribe(rig.blob);
  ASSERT_TRUE(sub.has_value());
  const std::uint16_t id = sub->stream_id();
  {
    // Each move passes on the duty to release. When the block ends, only the last handle still has
    // it, and the emptied one adds no second id.
    RawStream moved = std::move(*sub);
    RawStream again = std::move(moved);
  }  // one release, from this plain thread
  ASSERT_TRUE(rig.wait_received(msg::CANCEL, 1));
  sub = std::unexpected(ClientError::of(ClientError::Kind::NoData));  // the moved-from handle: nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.received(msg::CANCEL).size(), 1u);
  EXPECT_EQ(rig.run(rig.streams->ref_count(id)), 0u);
}

TEST(StreamManager, PublishedDataGoesInOneFrameUpTo1400BytesAndInFragmentsBeyond) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  auto id = rig.run(rig.streams->publish("sim/blob", rig.blob.resource_id, rig.blob.node_id));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  const auto pubs = rig.received(msg::PUB);
  ASSERT_EQ(pubs.size(), 1u);
  // Unlike SUB, a PUB names the node in its payload, after the resource.
  EXPECT_EQ(pubs[0].payload, cat({{0x01, 0x01}, varint(rig.blob.resource_id), varint(rig.blob.node_id)}));

  const Bytes one(1400, 0xA5);
  ASSERT_TRUE(send_stream_data(*rig.streams, *id, one).has_value());
  ASSERT_TRUE(rig.wait_received(msg::STREAM_DATA, 1));
  const auto data = rig.received(msg::STREAM_DATA);
  ASSERT_EQ(data.size(), 1u);
  // Ten bytes of stream header and 1400 of data. The size is asserted because the lines below
  // index into the payload.
  ASSERT_EQ(data[0].payload.size(), 1410u);
  EXPECT_EQ(data[0].payload[0] | (data[0].payload[1] << 8), *id) << "the stream id, little-endian";
  EXPECT_TRUE(std::equal(one.begin(), one.end(), data[0].payload.begin() + 10));

  const Bytes two(1401, 0x5A);
  ASSERT_TRUE(send_stream_data(*rig.streams, *id, two).has_value());
  // One byte over the limit is enough to split the data in two.
  ASSERT_TRUE(rig.wait_received(msg::FRAGMENT, 2));
  // The fragments' sequence numbers are never reused by the next request.
  ASSERT_TRUE(rig.run(rig.streams->cancel(*id)).has_value());
  ASSERT_TRUE(rig.wait_received(msg::CANCEL, 1));
  std::vector<std::uint32_t> seqs;
  // Takes the frames of all types, as requests, stream data and fragments must not share a number.
  // After sorting, a repeat stands next to its twin: 3, 5, 4, 5 becomes 3, 4, 5, 5 and
  // adjacent_find stops at the first 5.
  for (const auto& f : rig.sim->log().received()) seqs.push_back(f.header.seq);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a sequence number used twice";
  EXPECT_EQ(rig.received(msg::FRAGMENT).size(), 2u);

  auto unknown = rig.run(rig.streams->send(999, Bytes{1}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "Stream 999 not found");
}

TEST(RawStream, ADropOnARuntimeThreadReturnsAtOnceAndTheIdArrivesOnce) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  auto sub = rig.subscribe(rig.blob);
  ASSERT_TRUE(sub.has_value());
  // Dropped when the coroutine ends, on a worker of the runtime.
  rig.run([](RawStream) -> asio::awaitable<void> { co_return; }(std::move(*sub)));
  ASSERT_TRUE(rig.wait_received(msg::CANCEL, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.received(msg::CANCEL).size(), 1u);
}

TEST(RawStream, ALaggedReceiverLearnsHowManyOnceThenReadsTheOldestHeld) {
  // No device is needed here: the test holds the sending end itself and can overrun the receiver
  // by an exact amount.
  auto [tx, rx] = rt::broadcast::channel<StreamMessage>(4);
  // Declared before the handle and so destroyed after it, which keeps both ends of the channel
  // alive while the handle is dropped.
  auto [cancel_tx, cancel_rx] = rt::mpsc::channel<std::uint16_t>(1);
  RawStream s(nullptr, StreamSubscription{std::move(rx), 7}, "sim/blob", cancel_tx);
  // Nine messages go into four places. 0 to 4 are pushed out, which is the count of 5 reported
  // below, and 5 to 8 remain, so the next read gives 5. Sending still succeeds while old messages
  // are being lost.
  for (std::uint8_t i = 0; i < 9; ++i) ASSERT_TRUE(tx.send(std::make_shared<const Bytes>(Bytes{i})).has_value());
  auto lagged = s.blocking_recv();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_EQ(lagged.error().kind, ClientError::Kind::Lagged);
  EXPECT_EQ(lagged.error().count, 5u);
  auto oldest = s.blocking_recv();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(**oldest, Bytes{5});
}

TEST(StreamManager, ABlockingSendRefusesACurrentThreadRuntime) {
  Rig rig;
  ASSERT_TRUE(rig.streams);
  auto id = rig.run(rig.streams->publish("sim/blob", rig.blob.resource_id, rig.blob.node_id));
  ASSERT_TRUE(id.has_value());
  auto local = rt::Runtime::current_thread();
  // The manager and id come in as parameters, which are copied into the coroutine's frame;
  // captures would live in the lambda object instead.
  auto refused = local->block_on([](std::shared_ptr<StreamManager> sm, std::uint16_t id)
                                     -> asio::awaitable<std::expected<void, ClientError>> {
    // This runs on the runtime's only thread, where a blocking wait would hold up everything else
    // scheduled on it. The call is refused with an error instead.
    co_return send_stream_data(*sm, id, Bytes{1, 2, 3});
  }(rig.streams, *id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.received(msg::STREAM_DATA).empty());
}

}  // namespace
}  // namespace zarn::client
