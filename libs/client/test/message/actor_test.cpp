// The message actor over UDP against the device simulator: resends answered from the device's reply cache,
// the resend schedule on a driven clock, the stop paths, stream routing, and many callers at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarn/client/message/manager.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sim/simulator.hpp"
#include "../support/sim_link.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Reply = std::expected<core::WireFrame, ClientError>;
namespace log = rt::log;
constexpr const char* kTarget = "zarn_client::message::actor";

core::WireFrame built(BuildResult r) {
  EXPECT_TRUE(r.has_value());
  return r.value_or(core::WireFrame{});
}

Bytes encoded(core::WireFrame f) {
  Bytes out(core::kMaxFrameLen);
  auto n = core::encode_frame(f, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

using Rig = test::SimLink;

std::vector<std::uint8_t> flags_of(const std::vector<sim::ReceivedFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.push_back(f.header.flags);
  return out;
}

sim::ReplyRule drop_first(std::uint8_t type) {
  sim::ReplyRule r;
  r.request_type = type;
  r.nth = 1;
  r.drop = true;
  return r;
}

TEST(MessageActor, AResendIsAnsweredFromTheReplyCache) {
  for (const bool cache : {true, false}) {
    sim::SimOptions o;
    o.faults.reply_cache = cache;
    o.faults.rules = {drop_first(msg::HELLO), drop_first(msg::GET)};
    Rig rig(o, MessageConfig::for_session(2000, 3));  // resends every 500 ms
    ASSERT_TRUE(rig.mm);

    auto hello = rig.request(built(build_hello_request(0, 1000, 3)));
    ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
    if (!cache) {
      // Answered afresh, the resend finds the session its first copy opened.
      EXPECT_FALSE(check_reply(*hello, msg::HELLO).has_value());
      EXPECT_EQ(flags_of(rig.received(msg::HELLO)), (std::vector<std::uint8_t>{0, 1}));
      continue;
    }
    auto body = check_reply(*hello, msg::HELLO);
    ASSERT_TRUE(body.has_value()) << "the cached grant of the first HELLO";
    core::PostcardReader reader(*body);
    std::uint32_t sid = 0;
    ASSERT_TRUE(reader.get_u32(sid));
    EXPECT_EQ(sid, 0x12345678u);

    const sim::Resource res = rig.resource("rate/capabilities");
    auto get = rig.request(built(build_get_request(sid, res.node_id, 0, res.resource_id)));
    ASSERT_TRUE(get.has_value()) << get.error().to_string();
    EXPECT_EQ(get->header.msg_type, msg::GET_RESP);
    EXPECT_TRUE(check_get_reply(*get).has_value());

    EXPECT_EQ(rig.mm->message_stats(), (MessageStats{2, 2, 0}));
    // The replies took both out of the tracker (HELLO's under session 0): nothing more goes out.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(flags_of(rig.received(msg::HELLO)), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(flags_of(rig.received(msg::GET)), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(rig.mm->message_stats(), (MessageStats{2, 2, 0}));
  }
}

asio::awaitable<Reply> exchange(MessageManager mm, core::WireFrame f) { co_return co_await mm.request_response(f); }

TEST(MessageActor, AnUnansweredRequestFollowsTheSessionSchedule) {
  for (const bool retries : {true, false}) {
    log::Capture cap;
    sim::SimOptions o;
    o.faults.silent = true;
    MessageConfig config = MessageConfig::for_session(4000, 3);
    config.retries_enabled = retries;
    auto clock = std::make_shared<rt::ManualClock>();
    Rig rig(o, config, clock);
    ASSERT_TRUE(rig.mm);

    auto pending = rt::spawn(rig.runtime, exchange(*rig.mm, built(build_get_request(9, 1, 0, 3))));
    ASSERT_TRUE(rig.wait_received(msg::GET, 1));
    for (int t = 50; t <= 4000; t += 50) {
      clock->advance(50ms);
      if (retries && t % 1000 == 0 && t < 4000) {
        ASSERT_TRUE(rig.wait_received(msg::GET, 1 + t / 1000)) << "a resend at " << t << " ms";
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    auto r = pending.join_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, ClientError::Kind::OperationTimeout);

    if (retries) {
      for (int i = 0; i < 200 && rig.mm->message_stats().timeouts == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(flags_of(rig.received(msg::GET)), (std::vector<std::uint8_t>{0, 1, 1, 1}));
      EXPECT_EQ(rig.mm->message_stats(), (MessageStats{1, 3, 1}));
      EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "Retrying request: session_id=9, seq=1, retry_count=1"), 3u);
      EXPECT_TRUE(cap.contains(log::Level::Error, kTarget,
                               "Request timeout after 4s: session_id=9, seq=1 - Please check: 1) Device is reachable "
                               "(same subnet) 2) Device IP configuration is correct 3) Firewall settings"));
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(flags_of(rig.received(msg::GET)), (std::vector<std::uint8_t>{0}));
      EXPECT_EQ(rig.mm->message_stats(), (MessageStats{1, 0, 0}));
    }
  }
}

// The actor's task ends (having joined its reader) within the time.
bool ends_within(Rig& rig, rt::JoinHandle<void> actor, std::chrono::milliseconds d) {
  auto r = rig.run(rt::with_timeout(d, actor.join()));
  return r.has_value() && r->has_value();
}

ClientError::Kind error_kind(const Reply& r) {
  EXPECT_FALSE(r.has_value());
  return r ? ClientError::Kind::NoData : r.error().kind;
}

TEST(MessageActor, AShutdownAnswersThePendingAndEveryLaterCall) {
  log::Capture cap;
  sim::SimOptions o;
  o.faults.silent = true;
  Rig rig(o, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  auto pending = rt::spawn(rig.runtime, exchange(*rig.mm, built(build_get_request(9, 1, 0, 3))));
  ASSERT_TRUE(rig.wait_received(msg::GET, 1));

  ASSERT_TRUE(rig.run(rig.mm->shutdown()).has_value());
  auto r = pending.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(error_kind(*r), ClientError::Kind::Disconnected);
  EXPECT_TRUE(ends_within(rig, rig.mm->actor_task(), 2s));
  EXPECT_TRUE(rig.mm->is_closed());

  EXPECT_EQ(error_kind(rig.request(built(build_get_request(9, 1, 0, 3)))), ClientError::Kind::Disconnected);
  auto sent = rig.run(rig.mm->send_frame(encoded(built(build_get_request(9, 1, 0, 3)))));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ClientError::Kind::Disconnected);
  auto channel = rt::broadcast::channel<StreamMessage>(4);
  auto reg = rig.run(rig.mm->register_stream(1, channel.first));
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().kind, ClientError::Kind::Disconnected);
  auto again = rig.run(rig.mm->shutdown());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(rig.received(msg::GET).size(), 1u) << "nothing sent after the stop";

  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "MessageActor shutting down (requested)"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Notifying pending request seq=1 of shutdown"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "MessageActor stopped"));
}

TEST(MessageActor, TheLastHandleGoneStopsTheActor) {
  log::Capture cap;
  sim::SimOptions o;
  o.faults.silent = true;
  MessageConfig config = MessageConfig::for_session(4000, 3);
  config.request_timeout_ms = 100;
  Rig rig(o, config);
  ASSERT_TRUE(rig.mm);
  // A heartbeat is never resent: its caller gives up, and its waiter stays in the table.
  EXPECT_EQ(error_kind(rig.request(built(build_heartbeat_request(9, 0, 1)))), ClientError::Kind::OperationTimeout);
  const rt::JoinHandle<void> actor = rig.mm->actor_task();
  rig.mm.reset();
  EXPECT_TRUE(ends_within(rig, actor, 2s));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget,
                           "MessageActor channel closed with 1 pending requests (possible timeout or connection "
                           "failure)"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Notifying pending request seq=1 of shutdown"));
}

TEST(MessageActor, AFailedReceiveEndsTheActorWithTheTransportError) {
  log::Capture cap;
  Rig rig({}, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  rig.sim->stop();  // its port now refuses what is sent to it, and the refusal ends the next receive
  auto r = rig.request(built(build_get_request(9, 1, 0, 3)));
  ASSERT_EQ(error_kind(r), ClientError::Kind::Transport);
  EXPECT_TRUE(ends_within(rig, rig.mm->actor_task(), 2s));
  EXPECT_TRUE(cap.contains(log::Level::Error, kTarget, "Transport recv error: IO error: "));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "Notifying pending request seq=1 of error"));
  EXPECT_EQ(error_kind(rig.request(built(build_get_request(9, 1, 0, 3)))), ClientError::Kind::Disconnected);
}

TEST(MessageActor, StrayAndUnexpectedFramesAreDroppedWithoutFailingWaiters) {
  log::Capture cap;
  sim::SimOptions o;
  sim::ReplyRule odd;
  odd.request_type = msg::HEARTBEAT;
  odd.reply_type = 0x40;
  o.faults.rules = {odd};
  MessageConfig config = MessageConfig::for_session(4000, 3);
  config.request_timeout_ms = 300;
  Rig rig(o, config);
  ASSERT_TRUE(rig.mm);
  const std::uint32_t sid = rig.hello();

  // A reply of a type no request has: dropped, and its caller waits on to its own time-out.
  EXPECT_EQ(error_kind(rig.request(built(build_heartbeat_request(sid, 0, 1)))), ClientError::Kind::OperationTimeout);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "Unexpected msg_type: 0x40"));
  // A reply nobody waits for: the DISCOVER went out as a plain frame.
  ASSERT_TRUE(rig.run(rig.mm->send_frame(encoded(built(build_discover_request(777, 0))))).has_value());
  for (int i = 0; i < 200 && !cap.contains(log::Level::Warn, kTarget, "No pending request"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(
      cap.contains(log::Level::Warn, kTarget, "No pending request for seq=777, msg_type=0x01, pending_seqs=[2]"))
      << "the heartbeat's waiter stays until a late reply or the end";
  // The layer carries on.
  const sim::Resource res = rig.resource("rate/capabilities");
  auto get = rig.request(built(build_get_request(sid, res.node_id, 0, res.resource_id)));
  ASSERT_TRUE(get.has_value());
  EXPECT_TRUE(check_get_reply(*get).has_value());
}


// SUB as the stream layer sends it: kind 1, a request counter, the resource id and 100, postcard.
core::WireFrame sub_request(std::uint32_t sid, const sim::Resource& r) {
  core::WireFrame f;
  f.header.msg_type = msg::SUB;
  f.header.session_id = sid;
  f.header.node_id = r.node_id;
  Bytes p;
  core::PostcardWriter w(p);
  w.put_u8(1);
  w.put_varint(1);
  w.put_varint(r.resource_id);
  w.put_varint(100);
  EXPECT_TRUE(core::frame_set_payload(f, p).has_value());
  return f;
}

TEST(MessageActor, FragmentedStreamDataReachesTheRegisteredChannelWhole) {
  log::Capture cap;
  Rig rig({}, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  const std::uint32_t sid = rig.hello();
  auto reply = rig.request(sub_request(sid, rig.resource("sim/blob")));
  ASSERT_TRUE(reply.has_value());
  auto body = check_reply(*reply, msg::SUB);
  ASSERT_TRUE(body.has_value());
  core::PostcardReader r(*body);
  std::uint16_t first = 0, stream_id = 0;
  ASSERT_TRUE(r.get_u16(first) && r.get_u16(stream_id));

  auto channel = rt::broadcast::channel<StreamMessage>(1024);
  ASSERT_TRUE(rig.run(rig.mm->register_stream(stream_id, channel.first)).has_value());
  for (int i = 0; i < 3; ++i) {
    auto m = channel.second.blocking_recv();
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ((*m)->size(), 10242u) << "ten and a bit 1024-byte pieces, joined";
  }
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           fmt::format("Registering stream dispatcher for stream_id={}", stream_id)));

  // With no receiver left, each message is dropped with a record; unregistered, without one.
  { auto gone = std::move(channel.second); }
  for (int i = 0; i < 200 && !cap.contains(log::Level::Debug, kTarget, "No active subscribers"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           fmt::format("No active subscribers for stream_id={}, data dropped", stream_id)));
  rig.run(rig.mm->unregister_stream(stream_id));
  std::this_thread::sleep_for(50ms);
  const std::size_t dropped = cap.count(log::Level::Debug, kTarget, "No active subscribers");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "No active subscribers"), dropped);
}

TEST(MessageActor, DataOfAStreamNobodyRoutedIsDroppedAndCounted) {
  Rig rig({}, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  const std::uint32_t sid = rig.hello();
  // A SUB sent as a plain request: the device streams, and no channel is routed under the id.
  ASSERT_TRUE(rig.request(sub_request(sid, rig.resource("sim/ticks"))).has_value());
  for (int i = 0; i < 200 && rig.mm->unrouted_stream_messages() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(rig.mm->unrouted_stream_messages(), 3u);
}

TEST(MessageActor, TheBlockingFormServesPlainThreadsAndRefusesACurrentThreadRuntime) {
  Rig rig({}, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  auto hello = rig.mm->request_response_blocking(built(build_hello_request(0, 1000, 3)));
  ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
  EXPECT_EQ(hello->header.msg_type, msg::HELLO_RESP);

  auto local = rt::Runtime::current_thread();
  const MessageManager mm = *rig.mm;
  auto refused = local->block_on([](MessageManager mm) -> asio::awaitable<Reply> {
    co_return mm.request_response_blocking(built(build_get_request(1, 1, 0, 3)));
  }(mm));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.received(msg::GET).empty()) << "nothing sent";
}


struct CallerResult {
  std::size_t ok = 0;
  std::vector<std::string> faults;
  std::vector<std::uint32_t> seqs;
};

// Requests one after another, each tagged with a node id of its own, which the device echoes.
asio::awaitable<CallerResult> caller(MessageManager mm, std::uint32_t sid, std::uint16_t first_tag, int count) {
  CallerResult out;
  for (int i = 0; i < count; ++i) {
    const auto tag = static_cast<std::uint16_t>(first_tag + i);
    auto request = build_get_request(sid, tag, 0, 3);
    if (!request) co_return out;
    auto reply = co_await mm.request_response(*request);
    if (!reply) {
      out.faults.push_back(reply.error().to_string());
    } else if (reply->header.msg_type != msg::GET_RESP || reply->header.node_id != tag) {
      out.faults.push_back(fmt::format("tag {} got the reply of tag {}", tag, reply->header.node_id));
    } else {
      ++out.ok;
      out.seqs.push_back(reply->header.seq);
    }
  }
  co_return out;
}

TEST(MessageActor, EightCallersEachGetTheirOwnReplies) {
  constexpr int kCallers = 8;
  constexpr int kEach = 1250;
  Rig rig({}, MessageConfig::for_session(4000, 3));
  ASSERT_TRUE(rig.mm);
  const std::uint32_t sid = rig.hello();

  const auto start = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<CallerResult>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(rt::spawn(rig.runtime, caller(*rig.mm, sid, static_cast<std::uint16_t>(c * kEach), kEach)));
  }
  std::size_t ok = 0;
  std::set<std::uint32_t> seqs;
  for (auto& h : callers) {
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->faults.empty()) << r->faults.size() << " faults, the first: " << r->faults.front();
    ok += r->ok;
    seqs.insert(r->seqs.begin(), r->seqs.end());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ok, static_cast<std::size_t>(kCallers * kEach));
  EXPECT_EQ(seqs.size(), ok) << "no reply went to two callers";
  const MessageStats stats = rig.mm->message_stats();
  EXPECT_EQ(stats.requests, static_cast<std::uint64_t>(kCallers * kEach + 1));
  EXPECT_EQ(stats.timeouts, 0u);
  std::printf("[ figure   ] %d requests from %d concurrent callers in %.3f s: %.0f requests/s (%llu resends)\n",
              kCallers * kEach, kCallers, seconds, kCallers * kEach / seconds,
              static_cast<unsigned long long>(stats.retries));
}

}  // namespace
}  // namespace zarn::client
