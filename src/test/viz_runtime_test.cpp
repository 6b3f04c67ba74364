// The ZH2 live view's stream states fed through the runtime's broadcast channels (what a subscription hands
// out), with instants from a manual clock: stale fingertips, repeated faults printed once, ended streams,
// metadata refreshes, bursts drained to the newest, and the start-up check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "viz/hand/runtime.hpp"
#include "viz_lines.hpp"
#include "zarn/runtime/runtime.hpp"
#include "viz_hand_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;
using namespace std::chrono_literals;

using Warnings = test::Lines;

// `digest` decides whether the receiver's decoder fits the frame, and `seq` lets a test tell which
// frame ended up on display. The timestamp is left alone for callers that need one.
FingertipSensorData tip_frame(std::uint32_t digest, std::uint32_t seq) {
  FingertipSensorData d;
  d.info_digest = digest;
  d.header.seq = seq;
  d.data = {static_cast<std::uint8_t>(seq)};
  return d;
}

// Decodes anything into a reading that remembers the frame's sequence number, and counts its calls.
struct Metadata {
  // Atomic because the loop test polls it from its own thread while a runtime worker decodes.
  std::atomic<int> decodes = 0;
  std::optional<FingertipDecoder> next;  // what a refresh reads
  // Returns the decode hook followed by the one that reads a finger's metadata anew. Both capture
  // `this`, so the object must outlive the hooks it hands out.
  FingertipMetadata hooks() {
    return {[this](const FingertipDecoder& d, const FingertipSensorData& f) -> std::expected<FingertipReading, Error> {
              ++decodes;
              FingertipReading r;
              // One force per point of the decoder, so the reading has the size that the decoder's
              // grid calls for.
              r.point_forces.assign(d.point_count, {0, 0, 0.1f});
              r.digest = d.digest;
              r.timestamp_us = f.header.timestamp_us;
              r.seq = f.header.seq;
              return r;
            },
            [this](std::size_t) -> std::expected<FingertipDecoder, Error> {
              // An empty `next` stands for a device that does not answer.
              if (!next) return std::unexpected(Error("no reply"));
              return *next;
            }};
  }
};

// Keeps the sending end beside the display state, since the stream counts as ended once its sender
// is gone.
struct Tip {
  rt::broadcast::Sender<FingertipSensorData> tx;
  FingertipDisplayState state;
};
Tip tip(std::uint32_t digest) {
  // Room for 64 frames lets the burst tests queue 50 without any being dropped before the drain.
  auto [tx, rx] = rt::broadcast::channel<FingertipSensorData>(64);
  Tip t{std::move(tx), {}};
  t.state.rx.emplace(std::move(rx));
  t.state.active = true;
  // The decoder has the digest that the test's frames will carry, so decoding starts at once
  // without a metadata refresh.
  t.state.decoder = test::grid_decoder(1, 0.001f, digest);
  return t;
}

TEST(VizRuntime, ASilentFingertipWarnsOnceAndRecoversWithoutAWord) {
  rt::ManualClock clock;
  Warnings w;
  Metadata meta;
  auto t = tip(0xA);
  (void)t.tx.send(tip_frame(0xA, 1));
  // The drain returns an expected bool: true when the stream has ended, false while it goes on,
  // and an error for misuse.
  ASSERT_EQ(drain_fingertip(t.state, 0, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(t.state.status.state, StreamState::Running);
  // One step is 16,666,666 ns, so 60 steps fall just short of the 1 s limit and the 61st crosses
  // it. The ticks after that, up to the 90th, must add no second line.
  for (int i = 0; i < 90; ++i) {  // 1.5 s of ticks
    clock.advance(std::chrono::nanoseconds(1s) / 60);
    check_fingertip_stale(t.state, 0, clock.now(), 1s, w.sink());
  }
  EXPECT_EQ(w.lines, std::vector<std::string>{"thumb fingertip: no frame received for 1.0 s"});
  // The status keeps the bare reason, and only the printed line puts the finger's name before it.
  EXPECT_EQ(t.state.status, (StreamStatus{StreamState::Degraded, "no frame received for 1.0 s"}));
  (void)t.tx.send(tip_frame(0xA, 2));
  // As a condition, the expected value tells only that the drain made no error, not whether the
  // stream has ended.
  ASSERT_TRUE(drain_fingertip(t.state, 0, meta.hooks(), clock.now(), w.sink()));
  EXPECT_EQ(t.state.status.state, StreamState::Running);
  // Still the single line from the silence: the return to Running shows in the status alone.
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
  // Nid 5 is one of the unused fifth places, so this frame is refused as a whole.
  bad.joints = {{5, 0.1f, 0, 0}};
  for (int i = 0; i < 5; ++i) {
    (void)tx.send(bad);
    // A bad frame does not end the stream, so the result stays false and later frames are still
    // read.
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
  // The five refused frames are not counted.
  EXPECT_EQ(joint.frames, 1u);
  // 20 joints less the 4 carried gives 16. The degraded status does not hold the data back: nid 4
  // has reached index 3 of the positions below.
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
    // `tx` lives only inside this block, so the channel is already closed when the first drain
    // runs.
    auto [tx, rx] = rt::broadcast::channel<JointStateFrame>(16);
    joint.rx.emplace(std::move(rx));
    joint.active = true;
  }  // the sender is gone
  auto a = tip(1), b = tip(2);
  (void)a.tx.send(tip_frame(1, 1));
  (void)b.tx.send(tip_frame(2, 1));
  EXPECT_EQ(drain_joint_states(joint, model, clock.now(), w.sink()), true);
  // The end of the stream clears `active`, which keeps the caller from draining it again.
  EXPECT_FALSE(joint.active);
  EXPECT_EQ(joint.status, (StreamStatus{StreamState::Degraded, "joint_states stream ended: channel closed"}));
  EXPECT_EQ(drain_fingertip(a.state, 1, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(drain_fingertip(b.state, 2, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_TRUE(a.state.active && b.state.active);
  // Moving the sender into a scope that ends at once closes this finger's channel, while that of
  // `b` stays open.
  auto gone = std::move(a.tx);
  { auto drop = std::move(gone); }
  EXPECT_EQ(drain_fingertip(a.state, 1, meta.hooks(), clock.now(), w.sink()), true);
  EXPECT_EQ(a.state.status, (StreamStatus{StreamState::Degraded, "stream ended: channel closed"}));
  EXPECT_EQ(w.lines.back(), "index fingertip stream ended: channel closed");
  // A second drain after the end is an error of the caller, not another end of the stream.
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
    // The refreshed metadata carries the digest of the frame, so it replaces the old decoder and
    // the same frame is then decoded with it.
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
    // The refresh answers with a third digest that fits neither the old decoder nor the frame. The
    // old decoder must stay, and the frame must not be decoded with either of them, hence the
    // count of zero below.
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
  // All 50 frames fit into the channel of 64, so the single decode comes from skipping to the
  // newest frame and not from losing older ones.
  for (std::uint32_t i = 1; i <= 50; ++i) (void)t.tx.send(tip_frame(7, i));
  EXPECT_EQ(drain_fingertip(t.state, 3, meta.hooks(), clock.now(), w.sink()), false);
  EXPECT_EQ(meta.decodes, 1);
  EXPECT_EQ(t.state.latest->seq, 50u);
  EXPECT_TRUE(w.lines.empty());
}

TEST(VizRuntime, ReadingTheMetadataFillsTheFingerOrLeavesItUnavailable) {
  Warnings w;
  Metadata meta;
  FingertipDisplayState ring;
  // `next` is still empty, so this first read fails: it prints one line, sets the status and
  // leaves the finger without a decoder.
  read_fingertip_info(meta.hooks(), 3, ring, w.sink());
  EXPECT_EQ(w.lines, std::vector<std::string>{"ring fingertip metadata unavailable: no reply"});
  EXPECT_EQ(ring.status, (StreamStatus{StreamState::Unavailable, "metadata unavailable: no reply"}));
  EXPECT_FALSE(ring.decoder);
  meta.next = test::grid_decoder(2, 0.001f, 0x77);
  read_fingertip_info(meta.hooks(), 3, ring, w.sink());
  EXPECT_EQ(ring.decoder->digest, 0x77u);
  // Success puts back the default status, clearing the earlier reason, and prints nothing.
  EXPECT_EQ(ring.status, StreamStatus{});
  EXPECT_EQ(w.lines.size(), 1u);
}

TEST(VizRuntime, WithNothingSubscribedTheStartFailsWithOneLinePerStream) {
  JointDisplayState joint;
  joint.status = {StreamState::Unavailable, "subscription failed: timed out"};
  // A finger left at its default state has no reason of its own and is listed as "subscription
  // unavailable"; only the middle one gets a text.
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
  // One active fingertip is enough for the start, even with the joint stream and the other four
  // still unavailable.
  auto t = tip(1);
  tips[4] = std::move(t.state);
  EXPECT_TRUE(check_streams_available(joint, tips));
  // The result is a grade and not a number of fingers: 0 for none, 1 for some, 2 for all. Two
  // present fingers therefore give 1.
  EXPECT_EQ(count_present({false, false, false, false, false}), 0);
  EXPECT_EQ(count_present({true, false, true, false, false}), 1);
  EXPECT_EQ(count_present({true, true, true, true, true}), 2);
}

// The loop over a hand viewer on a memory sink: a joint stream and five fingertips on broadcast channels,
// each fingertip's metadata a one-taxel grid.
struct LoopRig {
  // Must be declared before `viewer`, whose initialiser already uses it; members are initialised
  // in the order of declaration.
  std::shared_ptr<velna::MemorySink> sink = std::make_shared<velna::MemorySink>();
  HandViewer viewer{ViewerStream(test::memory_stream(sink), nullptr, ""), std::nullopt, std::nullopt, std::nullopt, {}, {}, make_viz_config(), false};
  HandVizModel model = test::small_hand();
  HandStreams streams;
  // Optional senders let a test close a stream by resetting its sender. A finger not given to the
  // constructor has none, so `send_tip` may be called only for listed fingers.
  std::optional<rt::broadcast::Sender<JointStateFrame>> joint_tx;
  std::array<std::optional<rt::broadcast::Sender<FingertipSensorData>>, 5> tip_tx;
  Warnings w;
  Metadata meta;

  explicit LoopRig(std::initializer_list<std::size_t> fingers = {0, 1, 2, 3, 4}) {
    auto [tx, rx] = rt::broadcast::channel<JointStateFrame>(64);
    joint_tx.emplace(std::move(tx));
    streams.joint.rx.emplace(std::move(rx));
    streams.joint.active = true;
    for (std::size_t f : fingers) {
      // Each finger gets its own digest, 0x10 plus its index, and `send_tip` uses the same sum, so
      // these frames never ask for a refresh.
      auto t = tip(0x10 + static_cast<std::uint32_t>(f));
      tip_tx[f].emplace(std::move(t.tx));
      streams.tips[f] = std::move(t.state);
    }
  }
  HandRenderLoop loop(rt::TimePoint start) { return HandRenderLoop(viewer, model, streams, meta.hooks(), w.sink(), start); }
  void send_joints(std::uint64_t stamp_us, float position = 0.1f) {
    JointStateFrame j;
    j.header.timestamp_us = stamp_us;
    j.num_joints = 4;
    // Only the thumb's four joints are sent, which is enough for an accepted frame.
    for (std::uint8_t nid = 1; nid <= 4; ++nid) j.joints.push_back({nid, position, 0, 0});
    (void)joint_tx->send(j);
  }
  void send_tip(std::size_t f, std::uint32_t seq, std::uint64_t stamp_us) {
    auto frame = tip_frame(0x10 + static_cast<std::uint32_t>(f), seq);
    frame.header.timestamp_us = stamp_us;
    (void)tip_tx[f]->send(frame);
  }
  std::vector<velna::Message> delivered() {
    // Flushing first brings what is still on its way into the sink. Taking the messages also
    // removes them, so a test can call this once to discard what came before the part it checks.
    EXPECT_TRUE(viewer.live.stream.flush());
    return sink->take().value();
  }
};

rt::RuntimeOptions test_runtime(std::size_t workers, std::shared_ptr<rt::Clock> clock = nullptr) {
  rt::RuntimeOptions o;
  o.workers = workers;
  // The clock is shared, so the caller can go on moving it after the runtime has its pointer.
  o.clock = std::move(clock);
  return o;
}

std::optional<std::int64_t> sensor_ns(const velna::Message& m) {
  // A message carries its time either as a column, of which the first value is taken, or in its
  // list of times. Without a "sensor_time" in either form it counts as untimed and gives nothing.
  if (m.time_column) return m.time_column->values.at(0);
  for (const auto& t : m.times) {
    if (t.timeline == "sensor_time") return t.value;
  }
  return std::nullopt;
}

// The sensor times of the timed messages written to one entity.
std::vector<std::int64_t> times_at(const std::vector<velna::Message>& ms, std::string_view entity) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) {
    if (m.entity_path != entity) continue;
    if (auto t = sensor_ns(m)) out.push_back(*t);
  }
  return out;
}

TEST(VizRenderLoop, AllStreamsEndedIsRecordedOnceAndOnlyAfterTheLastOneEnds) {
  rt::ManualClock clock;
  LoopRig rig({1, 2});
  auto loop = rig.loop(clock.now());
  // Resetting the sender closes the joint channel, which the next tick finds while draining.
  rig.joint_tx.reset();
  rig.send_tip(1, 1, 10);
  rig.send_tip(2, 1, 10);
  ASSERT_TRUE(loop.on_tick(clock.now()));
  EXPECT_FALSE(rig.streams.joint.active);
  EXPECT_FALSE(loop.all_ended());
  rig.tip_tx[1].reset();
  // Hands the end over as a failed receive would, with a reason of its own; the ends that a tick
  // finds for itself read "channel closed".
  loop.on_fingertip(1, std::unexpected(StreamEnded{"device disconnected"}), clock.now());
  ASSERT_TRUE(loop.on_tick(clock.now()));
  EXPECT_FALSE(loop.all_ended()) << "the middle fingertip still delivers";
  rig.tip_tx[2].reset();
  // The result must hold on later ticks, and the list of warnings below shows that repeated ticks
  // add no further lines.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::nanoseconds(1s) / 60);
    ASSERT_TRUE(loop.on_tick(clock.now()));
    EXPECT_EQ(loop.all_ended(), "all device streams ended");
  }
  EXPECT_EQ(rig.w.all(), (std::vector<std::string>{"joint_states stream ended: channel closed", "index fingertip stream ended: device disconnected",
                                                      "middle fingertip stream ended: channel closed"}));
}

TEST(VizRenderLoop, TheFrameTimeIsTheNewestDeviceStampElseTheTimeTheLoopHasRun) {
  rt::ManualClock clock;
  {
    SCOPED_TRACE("device stamps");
    LoopRig rig;
    auto loop = rig.loop(clock.now());
    rig.send_joints(5'000'000);
    rig.send_tip(2, 1, 5'250'000);
    // The first tick with stamps sets the origin to the newest of them: 5.25 s from the fingertip,
    // not 5.0 s from the joints.
    ASSERT_TRUE(loop.on_tick(clock.now()));
    (void)rig.delivered();
    rig.send_joints(6'000'000);
    ASSERT_TRUE(loop.on_tick(clock.now()));
    EXPECT_EQ(times_at(rig.delivered(), "viz/hand/transforms"), std::vector<std::int64_t>{750'000'000}) << "6.0 s less the origin at 5.25 s";
  }
  {
    SCOPED_TRACE("a fingertip stamped after two joint frames holds the frame time for both");
    LoopRig rig;
    auto loop = rig.loop(clock.now());
    rig.send_joints(5'000'000);
    rig.send_tip(2, 1, 5'500'000);
    ASSERT_TRUE(loop.on_tick(clock.now()));  // the origin: 5.5 s
    // 5.1 s lies before the fingertip's 5.5 s, so the newest stamp does not move and this frame is
    // drawn at 0 again. Only 5.7 s takes the time on, to 5.7 - 5.5 = 0.2 s, or 200,000,000 ns.
    rig.send_joints(5'100'000, 0.2f);
    ASSERT_TRUE(loop.on_tick(clock.now()));
    rig.send_joints(5'700'000, 0.3f);
    ASSERT_TRUE(loop.on_tick(clock.now()));
    EXPECT_EQ(times_at(rig.delivered(), "viz/hand/transforms"), (std::vector<std::int64_t>{0, 0, 200'000'000}));
  }
  {
    SCOPED_TRACE("no stamps: the loop's elapsed time");
    LoopRig rig;
    const auto start = clock.now();
    auto loop = rig.loop(start);
    clock.advance(500ms);
    // A stamp of 0 counts as no stamp, so the time comes from how long the loop has run.
    rig.send_joints(0);
    ASSERT_TRUE(loop.on_tick(clock.now()));  // the origin: 0.5 s into the loop
    clock.advance(1500ms);
    rig.send_tip(3, 7, 0);
    ASSERT_TRUE(loop.on_tick(clock.now()));
    EXPECT_EQ(times_at(rig.delivered(), "viz/hand/tactile/ring"), std::vector<std::int64_t>{1'500'000'000}) << "2.0 s less the origin at 0.5 s";
  }
}

TEST(VizRenderLoop, ABurstBetweenTicksIsOneDecodeAndOneDrawnReadingPerTick) {
  rt::ManualClock clock;
  LoopRig rig({4});
  auto loop = rig.loop(clock.now());
  // A tick with nothing queued sends the viewer's first messages, and discarding them leaves only
  // what the burst produces.
  ASSERT_TRUE(loop.on_tick(clock.now()));
  (void)rig.delivered();
  for (std::uint32_t i = 1; i <= 50; ++i) rig.send_tip(4, i, 1000 + i);
  ASSERT_TRUE(loop.on_tick(clock.now()));
  EXPECT_EQ(rig.meta.decodes, 1);
  const auto ms = rig.delivered();
  EXPECT_EQ(times_at(ms, "viz/hand/tactile/pinky").size(), 1u);
  EXPECT_EQ(times_at(ms, "viz/hand/resultants").size(), 1u);
  // The one decoded reading has to be the last of the 50, not the first one that was waiting.
  EXPECT_EQ(rig.streams.tips[4].latest->seq, 50u);
}

TEST(VizRenderLoop, ALoggingFailureEndsTheTickUnderItsContext) {
  rt::ManualClock clock;
  LoopRig rig;
  // One moving joint can no longer be found by name, so 19 are produced instead of 20. No frame
  // was sent: drawing the model on the first tick is enough to fail.
  rig.model.joint_index.erase(rig.model.joints[3].name);
  auto loop = rig.loop(clock.now());
  auto r = loop.on_tick(clock.now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "failed to update Velna visualization: hand model produced 19 dynamic joints instead of 20");
}

TEST(VizRenderLoop, AStreamActiveWithoutAReceiverIsAnInternalError) {
  LoopRig rig;
  // `active` stays true while the receiver is gone, a pair that the loop must report as an error
  // and not wait on.
  rig.streams.tips[2].rx.reset();
  auto runtime = *rt::Runtime::multi_thread(test_runtime(1));
  auto ctrl_c = *rt::CtrlC::listen();
  auto r = runtime->block_on(run_hand_render_loop(rig.viewer, rig.model, rig.streams, rig.meta.hooks(), ctrl_c, {rig.w.sink(), [](std::string_view) {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "tactile receive is guarded by active state");
}

// The loop itself on a runtime whose clock the test moves: frames received as they come, a tick every
// 1/60 s, silence noticed once, the end of every stream, then Ctrl+C.
TEST(VizRenderLoop, TicksFollowTheRuntimesClockAndCtrlCEndsTheLoop) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto runtime = *rt::Runtime::multi_thread(test_runtime(1, clock));
  LoopRig rig({0});
  // The listener has to exist before SIGINT is raised further down, as the signal's default action
  // would end the test process.
  auto ctrl_c = *rt::CtrlC::listen();
  std::mutex err_m;
  std::string err;
  HandLoopOutput out{rig.w.sink(), [&](std::string_view t) {
                       // The loop writes from a runtime worker and the test reads from its own
                       // thread, so both take the lock.
                       std::lock_guard lock(err_m);
                       err += t;
                     }};
  // The task works on `rig`, `ctrl_c` and `out` of this function, so the test has to join it
  // before returning.
  auto h = rt::spawn(runtime, run_hand_render_loop(rig.viewer, rig.model, rig.streams, rig.meta.hooks(), ctrl_c, out));
  // The loop waits for its next tick (the first came at once).
  const auto settled = [&] {
    while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  };
  const auto tick = [&] {
    // The clock moves by one interval of 60 per second, and then the test waits until something
    // sleeps on it again before the next step.
    clock->advance(duration_from_rate(60));
    settled();
  };
  settled();
  rig.send_tip(0, 1, 100);
  while (rig.meta.decodes < 1) std::this_thread::sleep_for(1ms);  // received through its branch
  settled();
  for (int i = 0; i < 90; ++i) tick();  // 1.5 s of silence
  EXPECT_EQ(rig.w.all(), std::vector<std::string>{"thumb fingertip: no frame received for 1.0 s"});
  // A new frame after the silence; the second decode shows that it has arrived before the clock
  // moves on.
  rig.send_tip(0, 2, 200);
  while (rig.meta.decodes < 2) std::this_thread::sleep_for(1ms);
  settled();
  tick();
  EXPECT_EQ(rig.w.all().size(), 1u) << "back to Running without a word";

  rig.joint_tx.reset();
  // Closing both channels adds one line each to the silence warning, which makes the three lines
  // that the wait below looks for.
  rig.tip_tx[0].reset();
  while (rig.w.all().size() < 3) std::this_thread::sleep_for(1ms);
  settled();
  // One more tick lets the loop record that all streams have ended before the signal stops it.
  tick();
  std::raise(SIGINT);
  auto end = h.join_blocking();
  ASSERT_TRUE(end.has_value());
  // The outer value says that the task was joined, the inner one that the loop itself ended
  // without an error.
  ASSERT_TRUE(end->has_value()) << end->error().alternate();
  EXPECT_EQ((*end)->all_ended, "all device streams ended");
  std::lock_guard lock(err_m);
  EXPECT_EQ(err, "\ninterrupted, disconnecting...\n");
}

}  // namespace
}  // namespace zarn::cli::viz
