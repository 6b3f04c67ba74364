// The ZH2 live view's stream states fed through the runtime's broadcast channels (what a subscription hands
// out), with instants from a manual clock: stale fingertips, repeated faults printed once, ended streams,
// metadata refreshes, bursts drained to the newest, and the start-up check.
#include <gtest/gtest.h>

#include <chrono>

#include "viz/runtime.hpp"
#include "viz_hand_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;
using namespace std::chrono_literals;

struct Warnings {
  std::vector<std::string> lines;
  Warn sink() {
    return [this](std::string_view w) { lines.emplace_back(w); };
  }
};

FingertipSensorData tip_frame(std::uint32_t digest, std::uint32_t seq) {
  FingertipSensorData d;
  d.info_digest = digest;
  d.header.seq = seq;
  d.data = {static_cast<std::uint8_t>(seq)};
  return d;
}

// Decodes anything into a reading that remembers the frame's sequence number, and counts its calls.
struct Metadata {
  int decodes = 0;
  std::optional<FingertipDecoder> next;  // what a refresh reads
  FingertipMetadata hooks() {
    return {[this](const FingertipDecoder& d, const FingertipSensorData& f) -> std::expected<FingertipReading, Error> {
              ++decodes;
              FingertipReading r;
              r.digest = d.digest;
              r.seq = f.header.seq;
              return r;
            },
            [this](std::size_t) -> std::expected<FingertipDecoder, Error> {
              if (!next) return std::unexpected(Error("no reply"));
              return *next;
            }};
  }
};

struct Tip {
  rt::broadcast::Sender<FingertipSensorData> tx;
  FingertipDisplayState state;
};
Tip tip(std::uint32_t digest) {
  auto [tx, rx] = rt::broadcast::channel<FingertipSensorData>(64);
  Tip t{std::move(tx), {}};
  t.state.rx.emplace(std::move(rx));
  t.state.active = true;
  t.state.decoder = test::grid_decoder(1, 0.001f, digest);
  return t;
}

TEST(VizRuntime, ASilentFingertipWarnsOnceAndRecoversWithoutAWord) {
  rt::ManualClock clock;
  Warnings w;
  Metadata meta;
  auto t = tip(0xA);
  (void)t.tx.send(tip_frame(0xA, 1));
  ASSERT_EQ(drain_fingertip(t.state, 0, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(t.state.status.state, StreamState::Running);
  for (int i = 0; i < 90; ++i) {  // 1.5 s of ticks
    clock.advance(std::chrono::nanoseconds(1s) / 60);
    check_fingertip_stale(t.state, 0, clock.now(), 1s, w.sink());
  }
  EXPECT_EQ(w.lines, std::vector<std::string>{"thumb fingertip: no frame received for 1.0 s"});
  EXPECT_EQ(t.state.status, (StreamStatus{StreamState::Degraded, "no frame received for 1.0 s"}));
  (void)t.tx.send(tip_frame(0xA, 2));
  ASSERT_TRUE(drain_fingertip(t.state, 0, meta.hooks(), clock.now(), w.sink()));
  EXPECT_EQ(t.state.status.state, StreamState::Running);
  EXPECT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(format_no_frame_duration(1500ms), "no frame received for 1.5 s");
}

TEST(VizRuntime, TheSameInvalidJointFrameEveryTickWarnsOnce) {
  rt::ManualClock clock;
  Warnings w;
  auto model = test::small_hand();
  auto [tx, rx] = rt::broadcast::channel<JointStateFrame>(16);
  JointDisplayState joint;
  joint.rx.emplace(std::move(rx));
  joint.active = true;
  JointStateFrame bad;
  bad.num_joints = 1;
  bad.joints = {{5, 0.1f, 0, 0}};
  for (int i = 0; i < 5; ++i) {
    (void)tx.send(bad);
    ASSERT_EQ(drain_joint_states(joint, model, clock.now(), w.sink()), false);
  }
  EXPECT_EQ(w.lines, std::vector<std::string>{"joint_states: invalid joint frame: joint frame contains invalid joint nid 5"});
  EXPECT_EQ(joint.status.state, StreamState::Degraded);
  // A good frame of four joints: Running data, Degraded for the sixteen it did not carry.
  JointStateFrame some;
  some.num_joints = 4;
  for (std::uint8_t nid = 1; nid <= 4; ++nid) some.joints.push_back({nid, 0.2f, 0, 0});
  (void)tx.send(some);
  ASSERT_EQ(drain_joint_states(joint, model, clock.now(), w.sink()), false);
  EXPECT_EQ(joint.frames, 1u);
  EXPECT_EQ(joint.status, (StreamStatus{StreamState::Degraded, "16 joints absent in latest online-only frame"}));
  EXPECT_FLOAT_EQ(model.positions[3], 0.2f);
}

TEST(VizRuntime, AClosedJointStreamEndsAloneWhileFingertipsStillDeliver) {
  rt::ManualClock clock;
  Warnings w;
  Metadata meta;
  auto model = test::small_hand();
  JointDisplayState joint;
  {
    auto [tx, rx] = rt::broadcast::channel<JointStateFrame>(16);
    joint.rx.emplace(std::move(rx));
    joint.active = true;
  }  // the sender is gone
  auto a = tip(1), b = tip(2);
  (void)a.tx.send(tip_frame(1, 1));
  (void)b.tx.send(tip_frame(2, 1));
  EXPECT_EQ(drain_joint_states(joint, model, clock.now(), w.sink()), true);
  EXPECT_FALSE(joint.active);
  EXPECT_EQ(joint.status, (StreamStatus{StreamState::Degraded, "joint_states stream ended: channel closed"}));
  EXPECT_EQ(drain_fingertip(a.state, 1, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(drain_fingertip(b.state, 2, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_TRUE(a.state.active && b.state.active);
  auto gone = std::move(a.tx);
  { auto drop = std::move(gone); }
  EXPECT_EQ(drain_fingertip(a.state, 1, meta.hooks(), clock.now(), w.sink()), true);
  EXPECT_EQ(a.state.status, (StreamStatus{StreamState::Degraded, "stream ended: channel closed"}));
  EXPECT_EQ(w.lines.back(), "index fingertip stream ended: channel closed");
  auto r = drain_fingertip(a.state, 1, meta.hooks(), clock.now(), w.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "fingertip drain is guarded by active state");
}

TEST(VizRuntime, ADigestChangeRefreshesTheMetadataAndKeepsTheOldWhenTheRefreshDisagrees) {
  rt::ManualClock clock;
  const auto now = clock.now();
  {
    SCOPED_TRACE("the refresh matches");
    Warnings w;
    Metadata meta;
    meta.next = test::grid_decoder(2, 0.001f, 0xBEEF);
    auto t = tip(0x1A2B);
    EXPECT_FALSE(apply_fingertip_frame(t.state, 2, tip_frame(0xBEEF, 3), meta.hooks(), now, w.sink()));
    EXPECT_EQ(w.lines, std::vector<std::string>{"middle: metadata digest changed (0x00001A2B -> 0x0000BEEF)"});
    EXPECT_EQ(t.state.decoder->digest, 0xBEEFu);
    EXPECT_EQ(t.state.latest->seq, 3u);
    EXPECT_EQ(t.state.status.state, StreamState::Running);
  }
  {
    SCOPED_TRACE("the refresh reads yet another digest");
    Warnings w;
    Metadata meta;
    meta.next = test::grid_decoder(2, 0.001f, 0xFF);
    auto t = tip(0x1A2B);
    EXPECT_FALSE(apply_fingertip_frame(t.state, 4, tip_frame(0xBEEF, 3), meta.hooks(), now, w.sink()));
    EXPECT_EQ(w.lines, (std::vector<std::string>{"pinky: metadata digest changed (0x00001A2B -> 0x0000BEEF)",
                                                 "pinky fingertip: refreshed metadata digest 0x000000FF does not match frame 0x0000BEEF"}));
    EXPECT_EQ(t.state.decoder->digest, 0x1A2Bu);
    EXPECT_EQ(t.state.status, (StreamStatus{StreamState::Unavailable, "refreshed metadata digest 0x000000FF does not match frame 0x0000BEEF"}));
    EXPECT_EQ(meta.decodes, 0);
  }
}

TEST(VizRuntime, ABurstOfQueuedFramesCostsOneDecodeAndShowsTheNewest) {
  rt::ManualClock clock;
  Warnings w;
  Metadata meta;
  auto t = tip(7);
  for (std::uint32_t i = 1; i <= 50; ++i) (void)t.tx.send(tip_frame(7, i));
  EXPECT_EQ(drain_fingertip(t.state, 3, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(meta.decodes, 1);
  EXPECT_EQ(t.state.latest->seq, 50u);
  EXPECT_TRUE(w.lines.empty());
}

TEST(VizRuntime, WithNothingSubscribedTheStartFailsWithOneLinePerStream) {
  JointDisplayState joint;
  joint.status = {StreamState::Unavailable, "subscription failed: timed out"};
  std::array<FingertipDisplayState, 5> tips;
  tips[2].status = {StreamState::Unavailable, "metadata unavailable: no reply"};
  auto r = check_streams_available(joint, tips);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(),
            "zarn viz cannot start because all real-time data streams are unavailable:\n"
            "  joint state: subscription failed: timed out\n"
            "  thumb fingertip: subscription unavailable\n"
            "  index fingertip: subscription unavailable\n"
            "  middle fingertip: metadata unavailable: no reply\n"
            "  ring fingertip: subscription unavailable\n"
            "  pinky fingertip: subscription unavailable");
  auto t = tip(1);
  tips[4] = std::move(t.state);
  EXPECT_TRUE(check_streams_available(joint, tips));
  EXPECT_EQ(count_present({false, false, false, false, false}), 0);
  EXPECT_EQ(count_present({true, false, true, false, false}), 1);
  EXPECT_EQ(count_present({true, true, true, true, true}), 2);
}

}  // namespace
}  // namespace zarn::cli::viz
