// The guided pose collection on a ManualClock: a scripted wearer hands one frame per poll and moves the clock on
// by the frame period, so every instant the loop sees is known.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "execute/calibrate/pose_frames.hpp"
#include "execute/executors/calibrate/collector.hpp"
#include "execute/executors/calibrate/errors.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::calibrate {
namespace collector_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using namespace std::chrono_literals;
namespace log = rt::log;

// Frame n, counted from 0, is handed over with the clock at (n + 1) * 10 ms. The times and frame
// counts expected below all follow from this.
constexpr auto kPeriod = 10ms;

// Frame n of the script, or none: nothing arrives (the wait then sleeps until woken, which never happens).
using Script = std::function<std::optional<PoseFrame>(std::size_t n)>;

// Stands in for the device's frame stream. Time passes only as frames are polled, so two minutes
// of collection run as fast as the loop can ask for frames.
class ScriptedSource final : public PoseFrameSource {
 public:
  ScriptedSource(std::shared_ptr<rt::ManualClock> clock, Script script)
      : clock_(std::move(clock)), script_(std::move(script)) {}
  void begin_wait() override {}
  std::optional<PoseFrame> poll() override {
    // The script runs before the counter and the clock move. If it has no frame, neither changes,
    // and another poll would ask for the same number again.
    auto f = script_(n_);
    if (!f) return std::nullopt;
    ++n_;
    clock_->advance(kPeriod);
    return f;
  }
  // The waiter is not kept, so nothing can wake the loop later. The flag tells the test that the
  // loop has gone to sleep.
  void subscribe(const std::shared_ptr<rt::detail::Waiter>&) override { waiting = true; }
  void unsubscribe(const rt::detail::Waiter*) override {}
  // Atomic because a runtime worker sets it while the test thread watches it.
  std::atomic<bool> waiting = false;

 private:
  std::shared_ptr<rt::ManualClock> clock_;
  Script script_;
  std::size_t n_ = 0;
};

// The same frame each time, so a window filled with it has zero variance.
EmfPoseArray still() { return testing::hand_frame(); }
// A frame far from the still hand: one of them breaks a hold, a few of them show movement.
EmfPoseArray away() {
  auto f = testing::hand_frame();
  // The whole hand shifts by the same amount, so its shape stays the same and just its position
  // breaks the hold.
  for (auto& p : f.poses) p.pose.position[2] += 0.2f;
  return f;
}

// One feedback event, with the time since the test began and the state lifted out of the fields
// for easy filtering.
struct Event {
  std::string state;
  rt::Duration at;
  TypedFieldMap fields;
};

// What the recorder was told when a pose was completed. The frames themselves are reduced to their
// number.
struct Step {
  std::size_t index;
  std::string pose;
  std::size_t frames;
  std::uint32_t attempts;
  std::uint64_t discarded;
};

// Runs the collection against a scripted source and keeps what its feedback and recorder hooks
// report. The lists are not cleared between runs, so a test that runs twice must clear what it
// looks at.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime and the source share this clock, so the loop's deadlines move with the frames it
    // polls.
    auto r = rt::Runtime::multi_thread({.workers = 2, .clock = clock_});
    ASSERT_TRUE(r);
    rt_ = *r;
    start_ = clock_->now();
    // The frames arrive as a span and the pose as a view, so the hook copies what it needs and
    // keeps neither.
    recorder_.step = [this](std::size_t i, std::string_view pose, std::span<const EmfPoseArray> frames,
                            std::uint32_t attempts, std::uint64_t discarded) {
      steps_.push_back({i, std::string(pose), frames.size(), attempts, discarded});
    };
    recorder_.frame = [this](const EmfPoseArray&) { ++recorded_frames_; };
  }
  void TearDown() override { rt_->shutdown(5s); }

  // The poses come out in the order of the names given. A name that is not in the table adds
  // nothing, so a misspelled one gives a shorter request and no error.
  CollectionRequest request(std::vector<std::string_view> names) {
    CollectionRequest r;
    for (auto name : names) {
      for (const auto& p : CALIBRATION_POSES) {
        if (p.name == name) r.poses.push_back(&p);
      }
    }
    // By default only the stillness of the hand decides whether a pose is held; the constraint
    // test turns the shape checks back on.
    r.skip_constraints = true;
    r.feedback = std::make_shared<const FeedbackFn>([this](ExecutorFeedback e) {
      // Braces evaluate from left to right, so the state is read and copied before the event is
      // moved into the last field.
      events_.push_back({*typed_fields_get_string(e, "state"), clock_->now() - start_, std::move(e)});
    });
    r.recorder = &recorder_;
    return r;
  }

  std::expected<CollectedFrames, SdkError> run(Script script, CollectionRequest req) {
    // The source is a local passed by reference, which works because block_on returns only once
    // the collection has ended.
    ScriptedSource source(clock_, std::move(script));
    return rt_->block_on(collect_poses(source, token_, std::move(req)));
  }

  // Returns copies, so the result stays valid when events_ is cleared or grows.
  std::vector<Event> of_state(std::string_view state) const {
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.state == state) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::RuntimeHandle rt_;
  // Taken in SetUp before the first frame; the event times are measured from here.
  rt::TimePoint start_;
  rt::CancellationToken token_;
  CollectionRecorder recorder_;
  std::vector<Event> events_;
  std::vector<Step> steps_;
  // Counts the frames shown to the recorder over the whole test, whether or not a pose kept them.
  std::size_t recorded_frames_ = 0;
};

TEST_F(Collection, APoseHeldFromTheStartFillsTheWindowHoldsASecondAndCollectsASecond) {
  log::Capture cap;
  auto out = run([](std::size_t) { return PoseFrame(still()); }, request({"flat_open"}));
  ASSERT_TRUE(out) << out.error().to_string();

  // The 20th frame (200 ms) fills the hold window; the hold is confirmed one second later, and the "collecting"
  // event comes at once; one more second and the pose is done.
  const auto collecting = of_state("collecting");
  ASSERT_FALSE(collecting.empty());
  EXPECT_EQ(collecting.front().at, 1200ms);
  EXPECT_EQ(*typed_fields_get_f32(collecting.front().fields, "collect_elapsed"), 0.0f);
  ASSERT_EQ(events_.back().state, "done");
  EXPECT_EQ(events_.back().at, 2200ms);
  // Collecting runs from 1200 ms to 2200 ms with both ends included, frames 119 to 219, which
  // makes 101 and not 100.
  EXPECT_EQ(*typed_fields_get_u32(events_.back().fields, "frames_collected"), 101u);
  EXPECT_EQ(out->at("flat_open").size(), 101u);
  // The recorder sees all frames polled up to 2200 ms, including those of the hold that never
  // reach the result.
  EXPECT_EQ(recorded_frames_, 220u);
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].attempts, 1u);
  EXPECT_EQ(steps_[0].discarded, 0u);

  // Throttled at 0.3 s as a float: an event 300 ms after the last is too early, the one at 310 ms is not.
  std::vector<rt::Duration> at;
  for (const auto& e : events_) at.push_back(e.at);
  // A change of state is not throttled: "collecting" comes 270 ms after the event before it and
  // "done" 70 ms after. The next interval counts from the last event sent, so 1200 ms is followed
  // by 1510 ms.
  const std::vector<rt::Duration> expected = {310ms, 620ms, 930ms, 1200ms, 1510ms, 1820ms, 2130ms, 2200ms};
  EXPECT_EQ(at, expected);
  const auto waiting = of_state("waiting_stable");
  ASSERT_EQ(waiting.size(), 3u);
  // The hold began when the window filled at 200 ms, and this event comes at 310 ms.
  EXPECT_FLOAT_EQ(*typed_fields_get_f32(waiting[0].fields, "hold_elapsed"), 0.11f);
  EXPECT_EQ(*typed_fields_get_f32(waiting[0].fields, "hold_target"), 1.0f);
  EXPECT_EQ(*typed_fields_get_f32(waiting[0].fields, "variance_target"), 0.0002f);
  EXPECT_EQ(*typed_fields_get_bool(waiting[0].fields, "constraints_ok"), true);
  EXPECT_EQ(*typed_fields_get_u32(waiting[0].fields, "step_total"), 1u);
  EXPECT_EQ(*typed_fields_get_string(waiting[0].fields, "step_name"), "flat_open");
  EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget,
                           "[calibrate] Pose 1/1: 'flat_open' waiting for stability (hold 1.0s, collect 1.0s)"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget,
                           "[calibrate] Pose 1/1: 'flat_open' collection complete (101 frames in 1.0s)"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget,
                           "[calibrate] Pose 1/1: 'flat_open' stability confirmed (variance=0.000000), collecting"));
}

TEST_F(Collection, TheVarianceIsInfiniteUntilTheWindowIsFull) {
  // Frames that never settle: every event says so, with the actual checks.
  auto script = [](std::size_t n) -> std::optional<PoseFrame> {
    // The hand alternates for the first 400 ms and then rests, so that the run can end in success.
    if (n < 40) return PoseFrame(n % 2 ? away() : still());
    return PoseFrame(still());
  };
  ASSERT_TRUE(run(script, request({"flat_open"})));
  const auto waiting = of_state("waiting_stable");
  ASSERT_FALSE(waiting.empty());
  // The first event comes at 310 ms, while the hand is still alternating, so the hold has not
  // begun and its time is zero.
  EXPECT_EQ(*typed_fields_get_f32(waiting[0].fields, "hold_elapsed"), 0.0f);
  EXPECT_EQ(*typed_fields_get_bool(waiting[0].fields, "variance_ok"), false);
}

TEST_F(Collection, AFrameThatBreaksTheHoldDuringCollectionDiscardsTheAttempt) {
  // A jump of the hand, or a frame the calibration cannot use, half a second into the collection.
  const std::vector<std::pair<std::string, EmfPoseArray>> cases = [] {
    std::vector<std::pair<std::string, EmfPoseArray>> c;
    c.emplace_back("moved", away());
    auto nan = still();
    // The frame still has all its poses; one bad number in one of them must be enough to reject
    // it.
    nan.poses[3].pose.orientation.w = testing::kNaN;
    c.emplace_back("non-finite orientation", nan);
    auto missing = still();
    missing.poses.pop_back();
    c.emplace_back("four poses", missing);
    return c;
  }();
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    steps_.clear();
    // Frame 170 arrives at 1710 ms, 510 ms after collecting began. All later frames are still, so
    // the second attempt fills a new window, holds and completes.
    auto out = run([&bad](std::size_t n) { return PoseFrame(n == 170 ? bad : still()); }, request({"flat_open"}));
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(steps_.size(), 1u);
    EXPECT_EQ(steps_[0].attempts, 2u);
    // The frame that broke the hold is not counted among the discarded ones.
    EXPECT_EQ(steps_[0].discarded, 51u);  // frames 119 to 169
    // Neither the broken frame nor anything like it may reach the result of the second attempt.
    for (const auto& f : out->at("flat_open")) EXPECT_TRUE(is_usable_pose_frame(f));
  }
}

TEST_F(Collection, EveryPoseButTheFirstWaitsForMovement) {
  log::Capture cap;
  // The second pose begins at 2.2 s (frame 220); the hand moves at 3 s and holds still again after it.
  auto script = [](std::size_t n) -> std::optional<PoseFrame> {
    // Frames 301 and 303 are away and the even ones still, so the window varies for a moment and
    // then settles.
    if (n >= 300 && n < 305) return PoseFrame(n % 2 ? away() : still());
    return PoseFrame(still());
  };
  auto out = run(script, request({"pinch_index", "flat_open"}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->size(), 2u);
  const auto movement = of_state("waiting_movement");
  // Nothing moves for 800 ms, longer than the throttle's 300 ms, and still there is just one
  // event: this state is announced once and not repeated.
  ASSERT_EQ(movement.size(), 1u);
  EXPECT_EQ(movement[0].at, 2200ms);
  // The index in the event counts from 0, while the log line for the same pose says 2/2.
  EXPECT_EQ(*typed_fields_get_u32(movement[0].fields, "step_index"), 1u);
  // The text stops before the variance, so the check does not hang on its exact value.
  EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget, "[calibrate] Pose 2/2: 'flat_open' movement detected (variance="));
  // Nothing of the second pose is collected before the hand has moved.
  EXPECT_GT(of_state("collecting").back().at, 3s);
}

TEST_F(Collection, AWearerWhoNeverMovesBetweenPosesTimesOutAfter120Seconds) {
  log::Capture cap;
  // The hand never moves, so the first pose completes at 2200 ms and the second never gets past
  // waiting for movement.
  auto out = run([](std::size_t) { return PoseFrame(still()); }, request({"pinch_index", "flat_open"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::ExecuteError);
  EXPECT_EQ(out.error().code, 0x4101u);
  EXPECT_EQ(out.error().detail, "Pose 'flat_open' timed out after 120s");
  // The limit is counted per pose, from the end of the first one. That is 12220 polled frames but
  // hardly any real time.
  EXPECT_EQ(clock_->now() - start_, 2200ms + 120s);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kCalibrateTarget, "[calibrate] Pose 'flat_open' timed out after 120s"));
}

TEST_F(Collection, TheStreamsEndAndOtherErrorsEndTheCollection) {
  struct Case {
    SdkError error;
    // The two ways a stream can end share one calibration error. An error with code 0 here must
    // come back as it was, with its text going to the log.
    std::uint32_t code;  // 0: returned unchanged
    std::string message;
  };
  const std::vector<Case> cases = {
      {SdkError::stream_closed(), 0x4102, "EMF data stream closed during pose 'flat_open'"},
      {SdkError::disconnected(), 0x4102, "EMF data stream closed during pose 'flat_open'"},
      {SdkError::deserialize_error("bad payload"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    log::Capture cap;
    // The error comes in place of frame 50, during the hold, so the pose is still unfinished.
    auto out = run([&](std::size_t n) { return n == 50 ? PoseFrame(std::unexpected(c.error)) : PoseFrame(still()); },
                   request({"flat_open"}));
    ASSERT_FALSE(out);
    if (c.code) {
      EXPECT_EQ(out.error().code, c.code);
      EXPECT_EQ(out.error().detail, c.message);
      EXPECT_TRUE(cap.contains(log::Level::Warn, kCalibrateTarget, "[calibrate] " + c.message));
    } else {
      EXPECT_EQ(out.error(), c.error);
      EXPECT_TRUE(cap.contains(log::Level::Warn, kCalibrateTarget,
                               "[calibrate] Unexpected error during pose 'flat_open': " + c.error.to_string()));
    }
  }
}

TEST_F(Collection, ACancelEndsTheCollectionAtTheNextFrame) {
  log::Capture cap;
  auto out = run(
      [this](std::size_t n) {
        // The cancel happens inside the poll, so frame 50 is still handed over and recorded,
        // giving 51 frames from 0 to 50. The loop notices the token after that, not in the middle
        // of a frame.
        if (n == 50) token_.cancel();
        return PoseFrame(still());
      },
      request({"flat_open"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, 0x4103u);
  EXPECT_EQ(out.error().detail, "Calibration cancelled by user");
  EXPECT_EQ(recorded_frames_, 51u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kCalibrateTarget, "[calibrate] Cancelled by user during pose 'flat_open'"));
}

TEST_F(Collection, WithoutAHookNoEventIsBuilt) {
  auto req = request({"flat_open"});
  // A null hook is allowed: the collection must run to its normal end without it.
  req.feedback = nullptr;
  ASSERT_TRUE(run([](std::size_t) { return PoseFrame(still()); }, std::move(req)));
  EXPECT_TRUE(events_.empty());
}

TEST_F(Collection, ConstraintsGateTheHoldAndAddTheirDiagnostics) {
  // A flat hand with the identity orientations meets "flat_open"; its events carry the diagnostics.
  auto req = request({"flat_open"});
  req.skip_constraints = false;
  ASSERT_TRUE(run([](std::size_t) { return PoseFrame(still()); }, std::move(req)));
  const auto waiting = of_state("waiting_stable");
  ASSERT_FALSE(waiting.empty());
  // The value is JSON whose content is not checked here, just that the event carries the field.
  EXPECT_TRUE(typed_fields_get_string(waiting[0].fields, "diag_metrics_json"));

  // A pinch the still hand does not make is never held: the pose times out.
  events_.clear();
  // The events of the first run had to be cleared, because their constraints were met and the loop
  // at the end expects false throughout.
  auto pinch = request({"pinch_pinky"});
  pinch.skip_constraints = false;
  auto out = run([](std::size_t) { return PoseFrame(still()); }, std::move(pinch));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, 0x4101u);
  // The hand is perfectly still, so this shows that low variance alone does not start a hold while
  // the constraints fail.
  for (const auto& e : events_) EXPECT_EQ(*typed_fields_get_bool(e.fields, "constraints_ok"), false);
}

// ---- The rate guard ----------------------------------------------------------------------------------------

struct RateDevice {
  // Guards sets: the restore can run on a pool thread while the test thread reads the list.
  std::mutex m;
  std::vector<std::uint16_t> sets;
  // Two levels of absence: an error means the rate could not be read, an empty optional that the
  // device reported none.
  std::expected<std::optional<std::uint16_t>, SdkError> current = std::optional<std::uint16_t>(50);
  std::optional<SdkError> set_error;  // the failure of setting full rate
  // The functions returned hold a pointer to this device, so it must outlive the guard made from
  // them.
  EmfRateControl control() {
    return {[this] { return current; },
            [this](std::uint16_t hz) -> std::expected<std::uint16_t, SdkError> {
              std::lock_guard lock(m);
              // Recorded before the failure is decided, so attempts that the device refuses show
              // up in the list too.
              sets.push_back(hz);
              // A rate of 0 asks for full rate. The configured error applies to that alone;
              // setting any other rate succeeds.
              if (hz == 0 && set_error) return std::unexpected(*set_error);
              return hz;
            }};
  }
  // Copies under the lock, so the caller can compare the list while another thread may still add
  // to it.
  std::vector<std::uint16_t> seen() {
    std::lock_guard lock(m);
    return sets;
  }
};

TEST_F(Collection, FullRateIsForcedAndTheRateRestoredOnceWhicheverWayTheCollectionEnds) {
  const std::vector<std::pair<std::string, Script>> endings = {
      {"success", [](std::size_t) { return PoseFrame(still()); }},
      {"error", [](std::size_t n) { return n == 50 ? PoseFrame(std::unexpected(SdkError::stream_closed())) : PoseFrame(still()); }},
      {"cancel",
       [this](std::size_t n) {
         if (n == 50) token_.cancel();
         return PoseFrame(still());
       }},
  };
  for (const auto& [name, script] : endings) {
    SCOPED_TRACE(name);
    // A cancelled token stays cancelled, so each ending starts with a new one.
    token_ = rt::CancellationToken();
    RateDevice dev;
    log::Capture cap;
    auto restore = rt_->block_on(force_emf_full_rate(dev.control()));
    ASSERT_TRUE(restore) << restore.error().to_string();
    EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget,
                             "[calibrate] forced emf_poses to full rate for collection; restore target is 50 Hz"));
    ScriptedSource source(clock_, script);
    // The guard is moved into the collection, which from then on has to restore the rate however
    // it ends.
    auto out = rt_->block_on(collect_poses_at_full_rate(source, token_, request({"flat_open"}), std::move(*restore)));
    EXPECT_EQ(out.has_value(), name == "success");
    // Exactly two calls: full rate, then the old rate. A second 50 would mean that the guard
    // restored again after the collection had already done so.
    EXPECT_EQ(dev.seen(), (std::vector<std::uint16_t>{0, 50}));
  }

  // Aborted while it waits for a frame: the guard hands the restore to the blocking pool.
  token_ = rt::CancellationToken();
  RateDevice dev;
  auto restore = rt_->block_on(force_emf_full_rate(dev.control()));
  ASSERT_TRUE(restore);
  // After 30 frames the script runs dry, so the loop subscribes and sleeps. That is the point
  // where the abort should hit it.
  auto source = std::make_shared<ScriptedSource>(
      clock_, [](std::size_t n) { return n < 30 ? std::optional<PoseFrame>(still()) : std::nullopt; });
  // The lambda captures nothing and takes all it needs by value. The parameters live in the
  // coroutine's frame, while the lambda object itself is gone before the task has finished.
  auto task = rt::spawn(rt_, [](std::shared_ptr<ScriptedSource> source, CollectionRequest req, EmfRateRestore restore,
                                rt::CancellationToken token) -> asio::awaitable<bool> {
    auto op = collect_poses_at_full_rate(*source, token, std::move(req), std::move(restore));
    auto out = co_await std::move(op);
    co_return out.has_value();
  }(source, request({"flat_open"}), std::move(*restore), token_));
  // Real time is used here because the manual clock stands still while no frames are polled. The
  // 30 seconds merely keep a broken test from hanging.
  for (auto until = std::chrono::steady_clock::now() + 30s; !source->waiting && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(source->waiting);
  task.abort();
  // An aborted task has no result to hand back.
  EXPECT_FALSE(task.join_blocking());
  // The restore runs on another thread and may come after the join, so the test waits for the
  // second call before comparing.
  for (auto until = std::chrono::steady_clock::now() + 30s; dev.seen().size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dev.seen(), (std::vector<std::uint16_t>{0, 50}));
}

TEST_F(Collection, RateControlFailures) {
  {
    SCOPED_TRACE("no rate control and no known rate");
    RateDevice dev;
    // With no rate to go back to and a device that cannot change it, nothing is lost by collecting
    // as it is, so this is logged and not an error.
    dev.current = std::nullopt;
    dev.set_error = SdkError::unsupported_operation("no rate");
    log::Capture cap;
    auto restore = rt_->block_on(force_emf_full_rate(dev.control()));
    ASSERT_TRUE(restore);
    // No rate was changed, so the guard has nothing to restore, and the call below must not reach
    // the device; the list keeps its single 0.
    EXPECT_FALSE(restore->due());
    EXPECT_TRUE(cap.contains(log::Level::Info, kCalibrateTarget,
                             "[calibrate] emf_poses rate control is unavailable; collecting at the device default: " +
                                 dev.set_error->to_string()));
    rt_->block_on(restore->restore());
    EXPECT_EQ(dev.seen(), (std::vector<std::uint16_t>{0}));
  }
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    RateDevice dev;
    if (!known) dev.current = std::nullopt;
    // Each round meets one of the two conditions that made the case above acceptable: a known rate
    // with an unsupported change, or an unknown rate with a timeout. Either one alone must fail.
    dev.set_error = known ? SdkError::unsupported_operation("no rate") : SdkError::operation_timeout();
    auto restore = rt_->block_on(force_emf_full_rate(dev.control()));
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().code, 0x4109u);
    // The message names the rate that was in force, "50 Hz" or "device default", and ends with the
    // device's own error.
    EXPECT_EQ(restore.error().detail,
              "failed to force 'emf_poses' to full rate before collection (previous 'emf_raw_data' rate: " +
                  std::string(known ? "50 Hz" : "device default") + "): " + dev.set_error->to_string());
  }
  {
    SCOPED_TRACE("the current rate cannot be read");
    RateDevice dev;
    // Without knowing the old rate the guard could not put it back, so the read error is returned
    // unchanged and no rate is set.
    dev.current = std::unexpected(SdkError::disconnected());
    auto restore = rt_->block_on(force_emf_full_rate(dev.control()));
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error(), SdkError::disconnected());
    EXPECT_TRUE(dev.seen().empty());
  }
  {
    SCOPED_TRACE("a restore that fails is logged");
    log::Capture cap;
    // The guard is built directly with a restore target of 30 Hz, so no collection or forced rate
    // is needed to reach the failure.
    EmfRateRestore restore([](std::uint16_t) -> std::expected<std::uint16_t, SdkError> {
      return std::unexpected(SdkError::operation_timeout());
    }, 30);
    // The call gives the caller no error to handle; the log line is where the failure appears.
    rt_->block_on(restore.restore());
    // One attempt is all there is: the guard counts as finished even though the restore failed.
    EXPECT_FALSE(restore.due());
    EXPECT_TRUE(cap.contains(log::Level::Error, kCalibrateTarget, "[calibrate] failed to restore emf_poses rate to 30 Hz: "));
  }
}

}  // namespace
}  // namespace collector_test
}  // namespace zarn::sdk::calibrate
