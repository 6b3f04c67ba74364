/*
 * Runs a simulated device and checks its streams from the host's side: their rates, fragments,
 * refusals, published data, their end and the faults that can be set on them. A typical test opens
 * a Session, subscribes by path, collects frames for a time window and picks out the messages of
 * its own stream id, since a window returns the frames of all streams. The device runs in real
 * time, so counts are checked against loose bounds, while sample numbers and contents are compared
 * exactly. Where a setting changes in mid-stream, the backlog is cleared or drained first so that
 * older frames do not count. The schedule test alone drives a StreamTable directly, with time
 * points it makes up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "payload_readers.hpp"
#include "stream_host.hpp"
#include "stream_table.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sim/live_data.hpp"

namespace zarn::sim::test {
namespace stream_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

SimOptions stream_of_type(DeviceType type) {
  SimOptions o;
  o.identity.type = type;
  return o;
}

// The applied rate of a rate request's reply: after the head, a u16 the host does not use, then the rate.
std::optional<std::uint16_t> applied_rate(const WireFrame& reply) {
  auto body = client::check_reply(reply, msg::SET);
  if (!body) return std::nullopt;
  core::PostcardReader r(*body);
  std::uint16_t unused = 0, hz = 0;
  // Bytes left over also give none, so a reply with a longer body does not pass as a rate.
  if (!r.get_u16(unused) || !r.get_u16(hz) || r.remaining() != 0) return std::nullopt;
  return hz;
}

// The sample numbers the device wrote into the FrameHeader heading each payload.
std::vector<std::uint32_t> header_seqs(const std::vector<DeviceMessage>& messages) {
  std::vector<std::uint32_t> out;
  for (const auto& m : messages) {
    auto h = core::deserialize_postcard<core::schemas::FrameHeader>(m.data);
    EXPECT_TRUE(h.has_value());
    // A header that cannot be decoded has already failed the test; the 0 keeps the numbers aligned
    // with the messages by index.
    out.push_back(h ? h->seq : 0);
  }
  return out;
}

// The rate is set before the SUB, so the stream runs at 100 Hz from its first sample and the check
// of the gaps below holds for every pair.
TEST(Streams, ASubscribeAt100HzYieldsAbout100FramesASecond) {
  Session s(stream_of_type(DeviceType::Glove));
  auto rate = s.set_rate("emf_raw_data", 100);
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(applied_rate(*rate), 100);
  auto id = s.subscribe("emf_raw_data");
  ASSERT_TRUE(id.has_value());

  const Received got = collect(*s.host, 2s);
  const auto messages = got.of(*id);
  const double per_second = static_cast<double>(messages.size()) / 2.0;
  std::printf("[ measure  ] emf_raw_data at 100 Hz: %.1f frames/s over 2 s\n", per_second);
  // Over 2 s the bounds admit 100 to 300 messages. The topic's native 200 Hz would give about 400,
  // so a rate request without effect still fails.
  EXPECT_GE(per_second, 50.0);
  EXPECT_LE(per_second, 150.0);

  for (const auto& f : got.frames) {
    EXPECT_EQ(f.header.msg_type, msg::STREAM_DATA) << "under 1400 bytes: one frame, no fragments";
    EXPECT_EQ(f.header.session_id, s.sid);
    EXPECT_EQ(f.header.node_id, kDeviceNode);
  }
  ASSERT_GE(messages.size(), 2u);
  const auto seqs = header_seqs(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Exact equality also demands that no sample was lost or reordered on the way and that the
    // window began with the first one.
    EXPECT_EQ(seqs[i], i) << "samples are counted per stream from 0";
    if (i > 0) {
      // Each sample carries the device time it was due at: a period (10 ms) or more after the one before, never
      // less, however late the device's pass that sent it ran.
      EXPECT_GE(static_cast<std::int64_t>(messages[i].timestamp - messages[i - 1].timestamp), 10'000)
          << "the prefix carries device time; sample " << i;
    }
  }
  // The prefix's time stamp is the payload header's.
  auto first = core::deserialize_postcard<core::schemas::FrameHeader>(messages[0].data);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->timestamp_us, messages[0].timestamp);
}

TEST(Streams, RateRequestsAreAnsweredAsTheDeviceAppliesThem) {
  Session s(stream_of_type(DeviceType::Glove));
  struct Case {
    const char* name;
    std::string path;
    std::uint16_t hz;
    std::uint16_t status;
    std::uint16_t applied;
  };
  // The two refusals differ: a resource that exists but has no rate control answers 3, a path that
  // does not exist answers 9. Zero is no refusal but selects the native rate.
  const Case cases[] = {
      {"a rate below the native one", "imu_raw/palm", 20, 0, 20},
      {"a rate above the native one gets the native", "emf_raw_data", 5000, 0, 200},
      {"a resource without rate control", "sim/counter", 10, 3, 0},
      {"a path the device does not have", "no/such/topic", 10, 9, 0},
      {"a rate of 0 asks for the native one", "emf_raw_data", 0, 0, 200},
  };
  for (const auto& c : cases) {
    auto reply = s.set_rate(c.path, c.hz);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(status_of(*reply), c.status) << c.name;
    // A refusal carries no rate to compare.
    if (c.status == 0) {
      EXPECT_EQ(applied_rate(*reply), c.applied) << c.name;
    }
  }
  // The first byte announces a string of five bytes and just two follow, so decoding runs out of
  // input.
  auto garbled = s.set("rate/request", Bytes{0x05, 'i', 'm'});
  ASSERT_TRUE(garbled.has_value());
  EXPECT_EQ(status_of(*garbled), 14) << "a request that is no RateRequest";

  // The capabilities list every topic with its native rate.
  auto caps = s.get("rate/capabilities");
  ASSERT_TRUE(caps.has_value());
  auto value = client::check_get_reply(*caps);
  ASSERT_TRUE(value.has_value());
  auto entries = read_rate_capabilities(*value);
  ASSERT_TRUE(entries.has_value());
  // The lists are compared as they stand, so the capabilities must name the topics in the model's
  // order too. A native rate of 0 marks a resource that is not a topic.
  std::vector<std::pair<std::string, std::uint16_t>> listed, topics;
  for (const auto& e : *entries) listed.emplace_back(e.path, e.native_hz);
  for (const auto& r : s.sim->model().resources()) {
    if (r.native_hz != 0) topics.emplace_back(r.path, r.native_hz);
  }
  EXPECT_EQ(listed, topics);
  EXPECT_GE(listed.size(), 10u);

  // A rate change reaches a stream that is running.
  ASSERT_EQ(applied_rate(*s.set_rate("imu_raw/palm", 200)), 200);
  auto id = s.subscribe("imu_raw/palm");
  ASSERT_TRUE(id.has_value());
  const auto fast = collect(*s.host, 500ms).of(*id).size();
  ASSERT_EQ(applied_rate(*s.set_rate("imu_raw/palm", 20)), 20);
  // Frames sent at 200 Hz may still be queued, and would push the slow count over its bound. At 20
  // Hz the next second should bring about 20, against about 100 in the fast half second.
  s.host->clear_backlog();
  const auto slow = collect(*s.host, 1000ms).of(*id).size();
  EXPECT_GT(fast, 60u);
  EXPECT_GE(slow, 10u);
  EXPECT_LE(slow, 30u);
  ASSERT_EQ(s.sim->streams().size(), 1u);
  EXPECT_EQ(s.sim->streams()[0].rate_hz, 20);
  // 0 Hz: back to the native rate.
  const std::uint16_t native = s.sim->model().resource("imu_raw/palm")->native_hz;
  // The reply names the rate now in force, not the 0 that was asked for.
  ASSERT_EQ(applied_rate(*s.set_rate("imu_raw/palm", 0)), native);
  EXPECT_EQ(s.sim->streams()[0].rate_hz, native);
}

TEST(Streams, ATopicWithoutRateControlStreamsAtItsNativeRateOnly) {
  Session s(stream_of_type(DeviceType::Glove));
  // Withheld before the capabilities are read, since both the list and the answer to a rate
  // request must show it.
  ASSERT_TRUE(s.sim->model().withhold_rate_control("tactile"));
  EXPECT_EQ(s.sim->model().withhold_rate_control("sim/counter").error(), "'sim/counter' is no rate-controlled topic");
  auto caps = s.get("rate/capabilities");
  ASSERT_TRUE(caps.has_value());
  auto entries = read_rate_capabilities(*client::check_get_reply(*caps));
  ASSERT_TRUE(entries.has_value());
  // Looking for tactile_zones as well shows that one topic was taken out by its whole path, and
  // not every path that begins the same way.
  EXPECT_FALSE(std::ranges::any_of(*entries, [](const auto& e) { return e.path == "tactile"; }));
  EXPECT_TRUE(std::ranges::any_of(*entries, [](const auto& e) { return e.path == "tactile_zones"; }));
  auto refused = s.set_rate("tactile", 20);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(status_of(*refused), 3);
  EXPECT_EQ(s.sim->model().topic_rate_hz("tactile"), s.sim->model().resource("tactile")->native_hz) << "still streams";
}

// The default device is enough here, as the blob topic does not need a Glove.
TEST(Streams, FragmentsOfA10kBPayloadReassemble) {
  Session s;
  auto id = s.subscribe("sim/blob");
  ASSERT_TRUE(id.has_value());
  const Received got = collect(*s.host, 10s, 4);  // seven in 700 ms at 10 Hz; a loaded machine takes longer
  const auto messages = got.of(*id);
  ASSERT_GE(messages.size(), 4u);
  std::size_t fragments = 0;
  for (const auto& f : got.frames) {
    EXPECT_EQ(f.header.msg_type, msg::FRAGMENT);
    EXPECT_LE(encode(f).size(), core::kMaxFrameLen);
    ++fragments;
  }
  // Ten full pieces hold 10240 bytes, so the last two bytes need an eleventh. It is a lower bound
  // because frames of a message not yet joined are counted as well.
  EXPECT_GE(fragments, 11 * messages.size()) << "10242 bytes in pieces of 1024";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].data.size(), 10242u);
    EXPECT_TRUE(decodes(17, messages[i].data)) << "a byte list, by the host's codec";
    // Each blob's content depends on its sample number, so equality shows that message i is sample
    // i, with none skipped.
    EXPECT_EQ(messages[i].data, default_blob(static_cast<std::uint32_t>(i))) << "message " << i;
  }
}

// Two streams on one topic, so that the second shows the device is still sending when the first
// falls silent.
TEST(Streams, CancelStopsTheStream) {
  Session s(stream_of_type(DeviceType::Glove));
  auto a = s.subscribe("imu_raw/palm");
  auto b = s.subscribe("imu_raw/palm");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "each SUB gets a stream of its own";
  ASSERT_GE(collect(*s.host, 200ms).of(*a).size(), 10u);

  auto reply = s.cancel(*a);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.msg_type, msg::CANCEL_RESP);
  EXPECT_EQ(status_of(*reply), 0);
  s.host->clear_backlog();  // what left before the reply
  const Received after = collect(*s.host, 300ms);
  EXPECT_TRUE(after.of(*a).empty()) << "nothing after the CANCEL reply";
  EXPECT_GE(after.of(*b).size(), 20u) << "the other stream goes on";

  // An id cancelled before and an id never granted get the same answer, and neither may touch the
  // stream that is left.
  for (std::uint16_t gone : {*a, std::uint16_t{999}}) {
    auto again = s.cancel(gone);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(status_of(*again), 9) << "StreamNotFound for " << gone;
  }
  ASSERT_EQ(s.sim->streams().size(), 1u);
  EXPECT_EQ(s.sim->streams()[0].stream_id, *b);
}

// First single requests that must be refused without opening a stream, then a full stream table.
// The requests in the list are built by hand because Session would fill in a matching node and an
// existing resource. Their counters are not taken from the session, whose own still starts at 1
// afterwards.
TEST(Streams, StreamRequestsAreRefusedAsTheResourceRefusesThem) {
  Session s(stream_of_type(DeviceType::Glove));
  const Resource raw = s.resource("emf_raw_data");
  struct Case {
    const char* name;
    WireFrame request;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"SUB of a parameter", sub_request(s.sid, kDeviceNode, 1, s.resource("sim/counter").resource_id), 4},
      {"SUB of an unknown resource", sub_request(s.sid, kDeviceNode, 2, 999), 3},
      {"SUB on another node", sub_request(s.sid, 7, 3, raw.resource_id), 3},
      {"PUB to a topic the device only sends", pub_request(s.sid, kDeviceNode, 4, raw.resource_id), 4},
      {"PUB naming another node than its header",
       [&] {
         // The payload keeps the device's node while the header now says 3.
         WireFrame f = pub_request(s.sid, kDeviceNode, 5, s.resource("sim/blob").resource_id);
         f.header.node_id = 3;
         return f;
       }(),
       2},
  };
  for (const auto& c : cases) {
    auto reply = s.host->request(c.request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    // A refusal still has the reply type of its request, one above it; the status alone tells it
    // from a grant.
    EXPECT_EQ(reply->header.msg_type, c.request.header.msg_type + 1) << c.name;
    EXPECT_EQ(status_of(*reply), c.status) << c.name;
  }
  EXPECT_TRUE(s.sim->streams().empty());

  // A topic that yields no data, to fill the table without traffic.
  ASSERT_TRUE(s.sim->model().add_resource({"quiet", 500, kDeviceNode, 1, Encoding::Postcard, Access::Sub, {}, 1}));
  // No stream is open at this point, so exactly 32 must be granted and the next one is refused.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(s.subscribe("quiet").has_value()) << i;
  // Calls sub and not subscribe, which would fail the test on the refusal expected here.
  auto full = s.sub("quiet");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(status_of(*full), 20) << "TooManyStreams";
}

// Commands go out on one stream and their effect is read back on another. The hand is prepared
// through the model directly, so the test does not depend on SET requests.
TEST(Streams, WhatTheHostPublishesReachesTheDevice) {
  Session s(stream_of_type(DeviceType::Zh2));
  auto pub = s.publish("joint_command");
  auto sub = s.subscribe("realtime_stream");
  ASSERT_TRUE(pub && sub);
  // An enabled hand in position mode follows commands (a disabled one ignores them).
  auto& model = s.sim->model();
  Bytes position_mode;
  core::serialize_postcard(core::schemas::ControlModeVec{std::vector<std::uint8_t>(20, 1)}, position_mode);
  ASSERT_EQ(model.write(kDeviceNode, model.resource("control_mode")->resource_id, position_mode).status,
            core::StatusCode::Success);
  ASSERT_EQ(model.write(kDeviceNode, model.resource("motor_enable")->resource_id, {}).status, core::StatusCode::Success);

  // Thumb joints at 0.5, the long fingers bent a little; one target beyond any joint's range, which the hand
  // clamps.
  std::array<float, 20> targets{};
  // Joints 0 to 3 get 0.5; 4, 8, 12 and 16 get 0; the others get 0.3, until joint 7 is overwritten
  // below.
  for (std::size_t j = 0; j < 20; ++j) targets[j] = j < 4 ? 0.5f : (j % 4 == 0 ? 0.0f : 0.3f);
  targets[7] = 5.0f;
  const Bytes command = joint_command_frame(1, targets);
  for (auto& f : host_stream_frames(s.sid, kDeviceNode, *pub, 1, command)) {
    // The payload is the head and the whole command, so the command travelled in one frame.
    EXPECT_EQ(f.payload.size(), core::kStreamDataPrefixLen + command.size());
    s.host->send(s.host->number(f));
  }
  // The hand needs time to reach its targets. The frames queued meanwhile show it on the way, so
  // they are dropped and the last message of a new window is judged.
  std::this_thread::sleep_for(700ms);
  s.host->clear_backlog();
  const auto messages = collect(*s.host, 100ms).of(*sub);
  ASSERT_FALSE(messages.empty());
  auto frame = read_realtime(messages.back().data);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->joints.size(), 20u);
  for (std::size_t j = 0; j < 20; ++j) {
    if (j == 7) {
      // The two bounds belong together: the upper one shows that 5.0 was limited, the lower one
      // that the joint did move and the target was not just ignored.
      EXPECT_LE(frame->joints[j].position, 1.8f) << "clamped into the joint's range";
      EXPECT_GT(frame->joints[j].position, 1.0f);
    } else {
      EXPECT_NEAR(frame->joints[j].position, targets[j], 0.01) << "joint " << j;
    }
  }
  auto views = s.sim->streams();
  auto published = std::ranges::find_if(views, [&](const StreamView& v) { return v.stream_id == *pub; });
  ASSERT_NE(published, views.end());
  EXPECT_EQ(published->kind, StreamKind::Published);
  EXPECT_EQ(published->received, 1u);

  // What is no JointCommandFrame is not taken.
  for (auto& f : host_stream_frames(s.sid, kDeviceNode, *pub, 2, Bytes{1, 2, 3})) s.host->send(s.host->number(f));
  // Stream data gets no reply to wait for, so a pause gives the device time to handle the frame
  // before the count is read again.
  std::this_thread::sleep_for(50ms);
  views = s.sim->streams();
  EXPECT_EQ(std::ranges::find_if(views, [&](const StreamView& v) { return v.stream_id == *pub; })->received, 1u);
}

// The device must join a published message as the host's Reassembler does: by index, whatever the
// order of arrival, and with each piece taken once.
TEST(Streams, AHostsFragmentsAreJoinedByTheDevice) {
  Session s;
  auto pub = s.publish("sim/blob");
  ASSERT_TRUE(pub.has_value());
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  const Bytes message = postcard(data);
  auto frames = host_stream_frames(s.sid, kDeviceNode, *pub, 77, message);
  // 5000 bytes and their two-byte length make 5002, so four full pieces and one of 906.
  ASSERT_EQ(frames.size(), 5u);
  std::swap(frames[1], frames[3]);  // any order will do
  frames.push_back(frames[0]);      // and a duplicate changes nothing
  for (auto& f : frames) s.host->send(s.host->number(f));

  // The blob topic echoes the last byte list published to it.
  auto sub = s.subscribe("sim/blob");
  // Subscribed after the publishing, so even the first sample must already be the echo and not a
  // default blob.
  ASSERT_TRUE(sub.has_value());
  const auto got = collect(*s.host, 300ms).of(*sub);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().data, message);
  auto views = s.sim->streams();
  // Messages are counted and not frames: six frames were sent, including the copy, and the count
  // is 1.
  EXPECT_EQ(std::ranges::find_if(views, [&](const StreamView& v) { return v.stream_id == *pub; })->received, 1u);
}

TEST(Streams, StreamsEndWithTheirSession) {
  Session s(stream_of_type(DeviceType::Glove));
  auto id = s.subscribe("imu_raw/thumb");
  ASSERT_TRUE(id.has_value());
  // Data has to arrive first, or the silence after the disconnect would prove nothing.
  ASSERT_FALSE(collect(*s.host, 100ms).of(*id).empty());
  auto bye = s.host->request(built(client::build_disconnect_request(s.sid, 0, 0)));
  ASSERT_TRUE(bye.has_value());
  s.host->clear_backlog();
  // Checks the raw frames, so a lone fragment that never joins into a message would fail too.
  EXPECT_TRUE(collect(*s.host, 200ms).frames.empty());
  EXPECT_TRUE(s.sim->streams().empty());
}

// Silence holds frames back but must not close the stream: the last check finds data under the
// same id without a new SUB.
TEST(Streams, SilenceStopsStreamsUntilItEnds) {
  Session s(stream_of_type(DeviceType::Glove));
  auto id = s.subscribe("imu_raw/palm");
  ASSERT_TRUE(id.has_value());
  Faults f;
  f.silent = true;
  s.sim->set_faults(f);
  (void)collect(*s.host, 50ms);  // what was on its way
  EXPECT_TRUE(collect(*s.host, 200ms).frames.empty());
  s.sim->set_faults({});
  EXPECT_GE(collect(*s.host, 200ms).of(*id).size(), 10u);
}

// Session always connects over UDP, which is switched off here, so the simulator, host and session
// are set up by hand on the pseudo-terminal.
TEST(Streams, TheSerialLinkCarriesStreamsToo) {
  SimOptions o = stream_of_type(DeviceType::Glove);
  o.pty = true;
  o.udp_port.reset();
  auto sim = start_sim(o);
  PtyHost host(*sim->pty_path());
  auto s = open_session(host);
  ASSERT_TRUE(s.has_value());
  const Resource r = *sim->model().resource("tactile");
  auto reply = host.request(sub_request(s->session_id, r.node_id, 1, r.resource_id));
  ASSERT_TRUE(reply.has_value());
  auto id = granted_stream(*reply);
  ASSERT_TRUE(id.has_value());
  const auto messages = collect(host, 500ms).of(*id);
  // Half a second at 100 Hz is about 50 messages, so 20 leaves room for a slow machine.
  EXPECT_GE(messages.size(), 20u) << "100 Hz of 3-fragment tactile frames";
  for (const auto& m : messages) EXPECT_TRUE(decodes(256, m.data));
}

// ---- Stream faults ----

StreamRule stream_rule(std::string_view text) {
  // A text that does not parse fails the test with the parser's message; the default rule returned
  // then just lets the caller go on.
  auto r = parse_stream_rule(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(StreamRule{});
}

// A late tick still sends every sample owed, each stamped with when it was due, as a device's timer would; a stall
// past the catch-up bound starts a new period instead of a burst of stale samples.
TEST(StreamSchedule, ALateTickSendsTheSamplesItOwesUpToTheCatchUpBound) {
  using namespace std::chrono_literals;
  StreamTable table;
  const auto t0 = StreamTable::Clock::now();
  // The same rate for whatever topic is asked about, which makes the period 10 ms throughout.
  const auto at_100hz = [](std::string_view) -> std::uint16_t { return 100; };
  const auto id = table.open(StreamKind::Subscribed, 1, 2, "imu", t0);
  ASSERT_TRUE(id);

  // The first sample is due at the moment of opening, so it is number 0 and the late ones start at
  // 1.
  ASSERT_EQ(table.take_due(t0, at_100hz).size(), 1u);
  const auto late = table.take_due(t0 + 45ms, at_100hz);
  ASSERT_EQ(late.size(), 4u);  // due at 10, 20, 30 and 40 ms
  for (std::size_t i = 0; i < late.size(); ++i) {
    EXPECT_EQ(late[i].sample, i + 1);
    EXPECT_EQ(late[i].at, t0 + 10ms * static_cast<int>(i + 1));
  }
  // The late tick came at 45 ms, but the next sample is due at 50 ms: the schedule follows the due
  // times and not the time of the tick.
  EXPECT_TRUE(table.take_due(t0 + 49ms, at_100hz).empty());

  // The last sample was due at 40 ms, so this tick lies 50 ms beyond the catch-up bound counted
  // from there.
  const auto stalled = t0 + 40ms + StreamTable::kCatchUp + 50ms;
  const auto after_stall = table.take_due(stalled, at_100hz);
  // The periods slept through yield neither samples nor gaps in the numbering: the single sample
  // is number 5, stamped with the tick's own time, and the next follows one period later.
  ASSERT_EQ(after_stall.size(), 1u);
  EXPECT_EQ(after_stall[0].sample, 5u);
  EXPECT_EQ(after_stall[0].at, stalled);
  EXPECT_EQ(table.next_due(), stalled + 10ms);
}

TEST(StreamFaults, RulesReadFromTheirTextForm) {
  const StreamRule r = stream_rule("topic=imu_raw/palm,nth=3,every=2,drop,reorder,lose-fragment=4,stop");
  EXPECT_EQ(r.topic, "imu_raw/palm");
  EXPECT_EQ(r.nth, 3u);
  EXPECT_EQ(r.every, 2u);
  EXPECT_TRUE(r.drop && r.reorder && r.stop);
  EXPECT_EQ(r.lose_fragment, 4);
  // In turn: an empty topic, an item without its number, a negative number, one out of range, a
  // flag given a value and an unknown word.
  for (std::string_view bad : {"topic=", "nth", "every=-1", "lose-fragment=70000", "drop=1", "hold"}) {
    auto e = parse_stream_rule(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_NE(e.error().find("bad fault rule item"), std::string::npos) << e.error();
  }
}

// Each rule is in the options before the device starts, so its count begins with the stream's
// first message. An ASSERT inside a check leaves just that function, so the loop goes on to the
// next rule, and the trace names the rule that failed.
TEST(StreamFaults, DataFramesAreDroppedReorderedCutOrStopped) {
  struct Case {
    const char* rule;
    std::string topic;
    std::chrono::milliseconds time;
    // What the host sees: the sample numbers of the messages it could join, and how many stay incomplete.
    std::function<void(const std::vector<std::uint32_t>& seqs, std::size_t incomplete)> check;
  };
  // Rules count messages from 1 and samples are numbered from 0, so nth=3 hits sample 2, and
  // every=2 hits samples 1, 3, 5 and so on.
  const Case cases[] = {
      {"topic=imu_raw/palm,every=2,drop", "imu_raw/palm", 300ms,
       [](const auto& seqs, std::size_t) {
         ASSERT_GE(seqs.size(), 10u);
         for (auto q : seqs) EXPECT_EQ(q % 2, 0u) << "every second message is lost";
       }},
      {"topic=imu_raw/palm,nth=3,reorder", "imu_raw/palm", 300ms,
       [](const auto& seqs, std::size_t) {
         // The size is asserted first because the comparison takes the first five elements.
         ASSERT_GE(seqs.size(), 5u);
         EXPECT_EQ((std::vector<std::uint32_t>{seqs.begin(), seqs.begin() + 5}),
                   (std::vector<std::uint32_t>{0, 1, 3, 2, 4}))
             << "the third message comes after the fourth";
       }},
      {"topic=sim/blob,nth=2,lose-fragment=4", "sim/blob", 500ms,
       [](const auto& seqs, std::size_t incomplete) {
         ASSERT_GE(seqs.size(), 3u);
         EXPECT_EQ(seqs[0], 0u);
         EXPECT_EQ(seqs[1], 2u) << "the second message never completes";
         EXPECT_EQ(seqs[2], 3u) << "only the second";
         // A group still arriving when the window closes counts as incomplete too.
         EXPECT_GE(incomplete, 1u);
         // One group is the second blob, which lost a fragment; the other can be the blob cut off
         // by the end of the window.
         EXPECT_LE(incomplete, 2u);
       }},
      {"topic=imu_raw/palm,nth=3,stop", "imu_raw/palm", 300ms,
       [](const auto& seqs, std::size_t) {
         // Samples 0 and 1 are the whole result, so a stream that resumed later in the window
         // would fail.
         EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1})) << "quiet from the third message on";
       }},
      {"topic=tactile,drop", "imu_raw/palm", 200ms,
       [](const auto& seqs, std::size_t) { EXPECT_GE(seqs.size(), 20u) << "a rule for another topic"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    SimOptions o = stream_of_type(DeviceType::Glove);
    o.faults.streams.push_back(stream_rule(c.rule));
    Session s(o);
    auto id = s.subscribe(c.topic);
    ASSERT_TRUE(id.has_value());
    const Received got = collect(*s.host, c.time);
    std::vector<std::uint32_t> seqs;
    for (const auto& m : got.of(*id)) {
      // The blob has no header: its sample number shows in which default blob it is.
      if (c.topic == "sim/blob") {
        // Tries the default blobs in turn until one matches; 100 means that none did, which the
        // checks on the blob's numbers then reject.
        std::uint32_t n = 0;
        while (n < 100 && m.data != default_blob(n)) ++n;
        seqs.push_back(n);
      } else {
        seqs.push_back(header_seqs({m})[0]);
      }
    }
    c.check(seqs, got.incomplete);
  }
}

// A rule with neither topic nor count applies from the first message on. The stream sends nothing,
// yet it is still listed and can be cancelled like any other.
TEST(StreamFaults, AStoppedStreamStaysOpenOnTheDevice) {
  SimOptions o = stream_of_type(DeviceType::Glove);
  o.faults.streams.push_back(stream_rule("stop"));
  Session s(o);
  auto id = s.subscribe("imu_raw/palm");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(collect(*s.host, 150ms).frames.empty());
  ASSERT_EQ(s.sim->streams().size(), 1u);
  EXPECT_TRUE(s.sim->streams()[0].stopped);
  auto reply = s.cancel(*id);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(status_of(*reply), 0) << "the device still knows the stream";
}

// The device's counts: every message the host joined was counted as sent, every one a fault kept back as
// withheld, and a stream stopped by a fault counts nothing more.
TEST(StreamFaults, SentAndWithheldCountWhatReachedTheWire) {
  SimOptions o = stream_of_type(DeviceType::Glove);
  o.faults.streams.push_back(stream_rule("topic=imu_raw/palm,every=3,drop"));
  Session s(o);
  auto id = s.subscribe("imu_raw/palm");
  ASSERT_TRUE(id.has_value());
  Received got = collect(*s.host, 300ms);
  s.sim->set_faults({});  // so that the last message before the stop is one that was sent
  const Received clear = collect(*s.host, 50ms);
  // Appended in order of arrival, because the gaps are worked out from neighbouring sample
  // numbers.
  got.messages.insert(got.messages.end(), clear.messages.begin(), clear.messages.end());
  Faults stop;
  stop.streams.push_back(stream_rule("stop"));
  s.sim->set_faults(stop);
  // Picks up what was sent before the stop took effect; the device has counted those messages, so
  // leaving them out would break the equality below.
  const Received rest = collect(*s.host, 100ms);
  got.messages.insert(got.messages.end(), rest.messages.begin(), rest.messages.end());
  const auto seqs = header_seqs(got.of(*id));
  ASSERT_GE(seqs.size(), 20u);
  std::uint32_t missing = 0;
  // Each step adds the samples skipped between two neighbours: from 1 to 3 it adds 3 - 1 - 1 = 1.
  // The numbers must rise, as the arithmetic is unsigned.
  for (std::size_t i = 1; i < seqs.size(); ++i) missing += seqs[i] - seqs[i - 1] - 1;
  const auto views = s.sim->streams();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].stopped);
  EXPECT_EQ(views[0].sent, seqs.size());
  // Samples withheld before the first one received leave no gap between neighbours; the first
  // number itself says how many there were.
  EXPECT_EQ(views[0].withheld, missing + seqs.front());
  // Without this, a drop rule that never took effect would pass with zero on both sides.
  EXPECT_GT(views[0].withheld, 0u);
}

}  // namespace
}  // namespace stream_test
}  // namespace zarn::sim::test
