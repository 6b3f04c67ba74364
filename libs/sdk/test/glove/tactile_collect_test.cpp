// The tactile pose collection: the bag path rules, the pairing rules on scripted streams, and whole recordings
// against simulated gloves (a good one, a cancelled one, a legacy 768-value one).
#include "devices/zarn_glove/tactile_collect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "devices/zarn_glove/qpos.hpp"
#include "devices/zarn_glove/tactile_bag.hpp"
#include "glove/live_support.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::glove {
namespace tactile_collect_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using core::schemas::HandJointAngles;
using core::schemas::TactileFrame;
namespace log = rt::log;

// A stream that plays back a fixed list and then ends. An item may be an error text instead of a
// value, which lets a test break the stream at a chosen point. It never suspends and ignores the
// cancellation token, so a task reading from it runs straight through.
template <class T>
class Scripted final : public CollectSource<T> {
 public:
  using Item = std::expected<T, std::string>;
  explicit Scripted(std::vector<Item> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<std::optional<Item>> next(const rt::CancellationToken&) override {
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<Item> items_;
};

// Gives every joint of the five fingers the same angle, so any single qpos value is enough to tell
// which pose a frame was paired with.
HandJointAngles pose_at(std::uint64_t us, double angle = 0.1) {
  HandJointAngles a;
  a.header.timestamp_us = us;
  a.fingers.resize(5);
  for (auto& f : a.fingers) f.angles.fill(angle);
  return a;
}

// The default of 744 values is the accepted 24 x 31 layout; tests pass another size to get the
// frame dropped.
TactileFrame tactile_at(std::uint64_t us, std::size_t values = 744, float value = 1.0F) {
  TactileFrame f;
  f.header.timestamp_us = us;
  f.data.assign(values, value);
  return f;
}

enum class Delivered { PosesFirst, TactileFirst };

// Runs one stream to its end, then the other (the poses first unless asked), then pairs what still waits as the
// recording's end does.
void pair(CollectState& state, std::vector<HandJointAngles> poses, std::vector<TactileFrame> frames,
          Delivered order = Delivered::PosesFirst) {
  // The streams take items that may be errors, so the plain values are wrapped first; every item
  // here is a success.
  std::vector<Scripted<HandJointAngles>::Item> p(poses.begin(), poses.end());
  std::vector<Scripted<TactileFrame>::Item> t(frames.begin(), frames.end());
  Scripted<HandJointAngles> pose_source(std::move(p));
  Scripted<TactileFrame> tactile_source(std::move(t));
  // On a current-thread runtime each block_on finishes its task before the next starts, so the
  // order of delivery is exact and repeats on every run.
  auto rt = rt::Runtime::current_thread();
  if (order == Delivered::PosesFirst) rt->block_on(run_pose_task(pose_source, state));
  rt->block_on(run_tactile_task(tactile_source, state));
  if (order == Delivered::TactileFirst) rt->block_on(run_pose_task(pose_source, state));
  // Without this last step, frames still waiting for a closer pose would be neither paired nor
  // counted as dropped.
  pair_waiting_frames(state);
}

// Far enough above zero that tests can subtract more than the 50 ms tolerance without wrapping the
// unsigned timestamp.
constexpr std::uint64_t kPoseUs = 5'000'000;

TEST(TactileBagPath, NamesAndExplicitPaths) {
  const fs::path data = "/data/cal";
  EXPECT_EQ(tactile_bag_file_name(3, "claw curl/2"), "step3_claw_curl_2.bag");
  // The accented letter is two bytes in UTF-8, so it turns into two underscores.
  EXPECT_EQ(tactile_bag_file_name(1, "f\xc3\xa9"), "step1_f__.bag");  // one '_' per byte that is not ASCII
  EXPECT_EQ(tactile_bag_path(data, 3, "claw curl/2", std::nullopt), data / "step3_claw_curl_2.bag");
  EXPECT_EQ(tactile_bag_path(data, 3, "claw", fs::path("x.bag")), data / "x.bag");
  EXPECT_EQ(tactile_bag_path(data, 3, "claw", fs::path("/abs/x.bag")), fs::path("/abs/x.bag"));
  // A path that does not end in .bag is taken as a directory, and the generated name is added
  // inside it. The match is case-sensitive, so x.BAG below is a directory as well.
  EXPECT_EQ(tactile_bag_path(data, 3, "claw", fs::path("out")), data / "out" / "step3_claw.bag");
  EXPECT_EQ(tactile_bag_path(data, 3, "claw", fs::path("x.BAG")), data / "x.BAG" / "step3_claw.bag");
}

// The tolerance is 50 ms on either side of the pose and includes its ends: the frames 50,000 us
// away are kept and those 50,001 us away are dropped as stale. A frame counts as having no pose
// only when no pose came at all.
TEST(TactilePairing, ToleranceStaleAndMissingPoses) {
  CollectState early;
  pair(early, {}, {tactile_at(kPoseUs)});
  EXPECT_EQ(early.drop_no_pose, 1u);

  CollectState state;
  pair(state, {pose_at(kPoseUs)},
       {tactile_at(kPoseUs - 50'001), tactile_at(kPoseUs - 50'000), tactile_at(kPoseUs + 50'000),
        tactile_at(kPoseUs + 50'001)});
  EXPECT_EQ(state.drop_stale, 2u);
  // Times count from the first frame that was kept, not the first received. The kept frames lie
  // 50,000 us before and after the pose, which gives 0 and 0.1 s.
  EXPECT_EQ(state.t, (std::vector<double>{0.0, 100'000 * 1e-6}));
  // Each kept frame stores 20 joint values, so two frames make 40.
  EXPECT_EQ(state.qpos.size(), 40u);
  // Received frames are counted before any is dropped, so the two stale ones are included.
  EXPECT_EQ(state.tactile_frames, 4u);
  EXPECT_EQ(state.pose_frames, 1u);

  // A pose stamped 0 has no usable time: the frame is only 10 us from it, well inside the
  // tolerance, yet it is dropped as stale.
  CollectState unstamped;
  pair(unstamped, {pose_at(0)}, {tactile_at(10)});
  EXPECT_EQ(unstamped.drop_stale, 1u);
}

// Gives the first item at once and each later one after a pause: a pose stream that its solvers keep behind the
// tactile frames.
template <class T>
class Paced final : public CollectSource<T> {
 public:
  Paced(std::vector<T> items, std::chrono::milliseconds pause) : items_(items.begin(), items.end()), pause_(pause) {}
  asio::awaitable<std::optional<std::expected<T, std::string>>> next(const rt::CancellationToken&) override {
    if (items_.empty()) co_return std::nullopt;
    // The counter is read before it is raised, so the first call sees 0 and skips the pause. The
    // end of the stream is reported without a pause too.
    if (given_++ > 0) co_await rt::sleep(pause_);
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<T> items_;
  std::chrono::milliseconds pause_;
  std::size_t given_ = 0;
};

TEST(TactilePairing, FramesAheadOfTheSolvedPosesWaitForThePoseOfTheirTime) {
  // Poses every 10 ms of device time, each solved 20 ms after the last; the tactile frames of the same moments are
  // all there at once. Each frame pairs with the pose of its time, none is stale.
  std::vector<HandJointAngles> poses;
  std::vector<Scripted<TactileFrame>::Item> frames;
  for (std::uint64_t i = 0; i < 20; ++i) {
    poses.push_back(pose_at(kPoseUs + i * 10'000, 0.01 * static_cast<double>(i)));
    frames.emplace_back(tactile_at(kPoseUs + i * 10'000));
  }
  Paced<HandJointAngles> pose_source(std::move(poses), std::chrono::milliseconds(20));
  Scripted<TactileFrame> tactile_source(std::move(frames));
  CollectState state;
  rt::RuntimeOptions options;
  // With two workers the pose and tactile tasks can run at the same time on the shared state, as
  // the streams of a live recording do.
  options.workers = 2;
  auto rt = rt::Runtime::multi_thread(std::move(options));
  ASSERT_TRUE(rt);
  // The task uses the source and the state by reference, so both are declared before it and must
  // outlive the joins below.
  auto pose_task = rt::spawn(*rt, run_pose_task(pose_source, state));
  // The first pose is in before the frames come: without a pose a frame is dropped at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait has a deadline, so a pose stream that never delivers fails the assertion below
  // instead of hanging the test.
  while (state.pose_frames.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(state.pose_frames.load(), 0u);
  auto tactile_task = rt::spawn(*rt, run_tactile_task(tactile_source, state));
  // Both tasks are joined before the paired rows are read, because either of them may still be
  // adding rows until it ends.
  ASSERT_TRUE(tactile_task.join_blocking());
  ASSERT_TRUE(pose_task.join_blocking());
  EXPECT_EQ(state.drop_stale, 0u);
  EXPECT_EQ(state.drop_no_pose, 0u);
  // All 20 frames are paired although this test never calls pair_waiting_frames: the tasks
  // themselves pair waiting frames as poses arrive.
  ASSERT_EQ(state.t.size(), 20u);
  // The pose a frame is paired with is at most the tolerance older than it (here: the pose of its moment or the
  // one 10 ms before or after).
  for (std::size_t i = 0; i < 20; ++i) {
    // Rows of 20 joints lie end to end, so i * 20 is the first joint of frame i.
    const double angle = state.qpos[i * 20];
    // The angle grows by 0.01 for every 10 ms of device time, so a difference of 0.05 equals the
    // 50 ms tolerance.
    EXPECT_LE(std::abs(angle - 0.01 * static_cast<double>(i)), 0.05 + 1e-9) << "frame " << i;
  }
}

// A second of 200 Hz poses and 100 Hz tactile frames on one device clock, one stream delivered whole before the
// other (as a loaded host or the solver behind the raw streams may deliver them): each frame takes the pose
// nearest in device time, never merely the one received last.
TEST(TactilePairing, EachFrameTakesThePoseNearestInDeviceTimeWhicheverStreamComesFirst) {
  std::vector<HandJointAngles> poses;
  // The 201 poses cover 0 to 1000 ms, past the last frame at 992 ms, so every frame has a pose on
  // both sides. Neighbouring poses differ by 0.001, which makes a choice of the wrong one visible.
  for (std::uint64_t i = 0; i <= 200; ++i) poses.push_back(pose_at(kPoseUs + i * 5'000, 0.001 * double(i)));
  std::vector<TactileFrame> frames;
  // The 2 ms offset keeps every frame off the midpoint between two poses, so the nearest one is
  // never a tie.
  for (std::uint64_t i = 0; i < 100; ++i) frames.push_back(tactile_at(kPoseUs + 2'000 + i * 10'000));
  for (const auto order : {Delivered::PosesFirst, Delivered::TactileFirst}) {
    SCOPED_TRACE(order == Delivered::PosesFirst ? "poses first" : "tactile first");
    CollectState state;
    pair(state, poses, frames, order);
    EXPECT_EQ(state.drop_stale + state.drop_no_pose, 0u);
    ASSERT_EQ(state.t.size(), 100u);
    ASSERT_EQ(state.qpos.size(), 100u * 20);
    for (std::size_t i = 0; i < 100; ++i) {
      const auto nearest = hand_joint_angles_to_qpos(poses[2 * i]);  // 2 ms from the frame, the next one 3 ms
      ASSERT_TRUE(nearest);
      // The whole row is compared with the same conversion of the expected pose, so the match can
      // be exact.
      EXPECT_TRUE(std::equal(nearest->begin(), nearest->end(), state.qpos.begin() + std::ptrdiff_t(i * 20))) << i;
    }
  }
}

// A frame is kept only if its timestamp is later than that of the last kept one. Of the offsets 1,
// 1, 0 and 2 us, the second is a duplicate and the third goes back, so two rows remain. These
// drops appear in none of the drop counters, and only the first is logged.
TEST(TactilePairing, DuplicatesDropSilentlyAndNegativeValuesBecomeNaN) {
  log::Capture logs;
  CollectState state;
  auto with_negative = tactile_at(kPoseUs + 1);
  with_negative.data[7] = -3;
  pair(state, {pose_at(kPoseUs)},
       {with_negative, tactile_at(kPoseUs + 1), tactile_at(kPoseUs), tactile_at(kPoseUs + 2)});
  EXPECT_EQ(state.t.size(), 2u);
  EXPECT_EQ(state.drop_stale + state.drop_no_pose + state.drop_dim, 0u);
  EXPECT_EQ(logs.count(log::Level::Warn, kTactileCollectTarget, "non-monotonic"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kTactileCollectTarget,
                            "collect: dropping non-monotonic tactile timestamp 5000001 <= 5000001 (duplicate or "
                            "reversed); further such drops silenced"));
  ASSERT_EQ(state.pressure.size(), 2 * 744u);
  // Only the negative value turns into NaN; its neighbour at index 8 keeps its reading and the
  // frame is not dropped.
  EXPECT_TRUE(std::isnan(state.pressure[7]));
  EXPECT_EQ(state.pressure[8], 1.0F);
}

TEST(TactilePairing, WrongSizedFramesAreCountedWithOneError) {
  log::Capture logs;
  CollectState state;
  // The size must match exactly: 768 values are too many and 743 one too few. Each is counted, but
  // only the first is logged, so the error names 768.
  pair(state, {pose_at(kPoseUs)}, {tactile_at(kPoseUs, 768), tactile_at(kPoseUs, 768), tactile_at(kPoseUs, 743)});
  EXPECT_EQ(state.drop_dim, 3u);
  EXPECT_TRUE(state.t.empty());
  EXPECT_EQ(logs.count(log::Level::Error, kTactileCollectTarget, "collect: tactile frame len"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Error, kTactileCollectTarget,
                            "collect: tactile frame len 768 != expected 744 (24x31) — incompatible device/recording "
                            "(legacy 768?); rejecting all such frames"));
}

// Runs the last stage of a collection on a state filled by pair, without a device or a time limit,
// so the number of aligned frames is exact.
class TactileFinish : public ::testing::Test {
 protected:
  std::expected<CollectSummary, std::string> finish(std::size_t frames) {
    std::vector<TactileFrame> tactile;
    // Frames lie 100 us apart, so even 50 of them span only 4.9 ms and all fall within the
    // tolerance of the single pose. Frame i holds the value i throughout, which makes the pressure
    // range known in advance.
    for (std::size_t i = 0; i < frames; ++i) tactile.push_back(tactile_at(kPoseUs + i * 100, 744, float(i)));
    pair(state_, {pose_at(kPoseUs)}, tactile);
    return finish_tactile_collect(state_, "claw curl/2", "left", path(), [&](const CollectProgress& p) {
      // std::get throws if the event is not a phase, so a progress update sent from this stage
      // would fail the test.
      phases_.push_back(std::get<CollectPhase>(p).name);
    });
  }
  // The cal directory does not exist beforehand, so saving has to create it.
  fs::path path() const { return tmp_.path() / "cal" / "step3_claw_curl_2.bag"; }

  CollectState state_;
  std::vector<std::string> phases_;
  sdk::log::test::TempDir tmp_;
};

TEST_F(TactileFinish, FortyNineFramesAreTooFew) {
  auto r = finish(49);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "only 49 aligned frames captured — pose pipeline may be stale, or tactile is an incompatible size "
            "(drop_no_pose=0, drop_stale=0, drop_dim=0 — drop_dim>0 means non-744 tactile, e.g. legacy 768 firmware)");
  EXPECT_FALSE(fs::exists(path()));
  // The frame count is checked before the saving phase is announced, so a refused collection
  // reports no phase.
  EXPECT_TRUE(phases_.empty());
}

// Fifty aligned frames is the smallest number accepted, one more than the test above.
TEST_F(TactileFinish, FiftyFramesMakeABag) {
  auto r = finish(50);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(phases_, std::vector<std::string>{"saving"});
  EXPECT_EQ(r->frames, 50u);
  EXPECT_EQ(r->path, path());
  // The values run from 0 in the first frame to 49 in the last.
  EXPECT_FLOAT_EQ(r->pressure_range, 49.0F);
  EXPECT_FALSE(r->pressure_flat);
  EXPECT_FALSE(r->qpos_moving);  // one pose held throughout
  EXPECT_EQ(r->drop_ratio, 0.0F);
  auto bag = read_tactile_bag(path());
  ASSERT_TRUE(bag) << bag.error().display();
  EXPECT_EQ(bag->pose, "claw curl/2");
  EXPECT_EQ(bag->hand_side, "left");
  // The form is the one of 2026-03-05T07:08:09Z: 20 characters, with the T at index 10.
  EXPECT_EQ(bag->recorded_at.size(), 20u);
  EXPECT_EQ(bag->recorded_at[10], 'T');
  // The last frame is 49 steps of 100 us after the first, or 0.0049 s.
  EXPECT_EQ(bag->t.back(), 49 * 100 * 1e-6);
}

// The pose stream breaks after one good pose. Its error is what the caller gets, with the number
// of frames received until then, rather than the complaint about too few aligned frames, and the
// 30 s are not waited out.
TEST(TactileCollectRun, AStreamErrorWritesNothing) {
  sdk::log::test::TempDir tmp;
  Scripted<HandJointAngles> poses({pose_at(kPoseUs), std::unexpected(std::string("lagged"))});
  Scripted<TactileFrame> tactile({});
  auto r = run_tactile_collect(poses, tactile, "p", "left", 30.0F, tmp.path() / "x.bag", [](const auto&) {},
                               [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pose stream ended after 1 frame(s): lagged");
  EXPECT_FALSE(fs::exists(tmp.path() / "x.bag"));
}

// ---- Against simulated gloves ----------------------------------------------------------------------------------

class TactileCollectLive : public sdk::test::GloveLive {
 protected:
  // Sets no output path, so the bag takes its generated name from the step and the pose and goes
  // to the user's calibration data.
  std::expected<CollectSummary, SdkError> collect(float seconds, std::function<bool()> cancelled = [] { return false; }) {
    CollectRequest req;
    req.pose = "claw curl/2";
    req.step = 3;
    req.duration_s = seconds;
    req.user_id = "wearer";
    req.progress = [this](const CollectProgress& p) { events_.push_back(p); };
    req.cancelled = std::move(cancelled);
    // Held in a local so that it lives until the collection has returned.
    const auto flowing = sdk::test::flowing_paired_streams(*gloves_.front().device);
    return collect_tactile_pose(*gloves_.front().device, req);
  }
  fs::path data_dir() const {
    // The user must be the one set in the request and the serial number that of the simulated
    // glove, or the tests would look in the wrong directory.
    return *tactile_calibration_data_dir("wearer", "ZG1J5901");
  }
  std::vector<CollectProgress> events_;
};

TEST_F(TactileCollectLive, APoseIsRecordedIntoTheCalibrationData) {
  auto r = collect(2.0F);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, data_dir() / "step3_claw_curl_2.bag");
  EXPECT_TRUE(r->qpos_moving);
  // Fifty is the minimum for a bag at all, so the exact count is left open: it depends on how the
  // live streams run.
  EXPECT_GE(r->frames, 50u);
  EXPECT_EQ(r->drop_dim, 0u);
  auto bag = read_tactile_bag(r->path);
  ASSERT_TRUE(bag) << bag.error().display();
  EXPECT_EQ(bag->frames, r->frames);
  EXPECT_NE(bag->hand_side, "unknown");
  ASSERT_FALSE(events_.empty());
  // The events have a fixed frame: ready comes first, saving last, and at least one progress
  // update arrives in the course of the recording.
  EXPECT_EQ(std::get<CollectPhase>(events_.front()).name, "ready");
  EXPECT_EQ(std::get<CollectPhase>(events_.back()).name, "saving");
  EXPECT_TRUE(std::ranges::any_of(events_, [](const auto& e) { return std::holds_alternative<CollectProgressUpdate>(e); }));
}

TEST_F(TactileCollectLive, CancellingWritesNothing) {
  const auto start = std::chrono::steady_clock::now();
  // The callback turns true one second after the start, long before the 30 s are over, so the
  // collection has to poll it while recording.
  auto r = collect(30.0F, [start] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkError::Kind::Internal);
  EXPECT_EQ(r.error().text, "tactile collect: collection cancelled before duration elapsed");
  EXPECT_FALSE(fs::exists(data_dir() / "step3_claw_curl_2.bag"));
}

TEST_F(TactileCollectLive, ABadDurationIsRefused) {
  for (float d : {-1.0F, NAN, INFINITY}) {
    auto r = collect(d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("tactile collect: invalid duration ")) << r.error().text;
  }
  // No event at all means that the duration is refused before the ready phase is announced.
  EXPECT_TRUE(events_.empty());
}

class TactileCollectLegacy : public TactileCollectLive {
 protected:
  void configure(sim::SimOptions& o) override { o.tactile_layout = sim::TactileLayout::Legacy; }
};

// The number of dropped frames depends on timing, so the test takes the received count from the
// log of the tactile task and expects the error to report the same number as drop_dim. The other
// two counters stay at 0 because the size is checked before any pairing.
TEST_F(TactileCollectLegacy, LegacyFramesAreAllDroppedForTheirSize) {
  log::Capture logs;
  auto r = collect(1.5F);
  ASSERT_FALSE(r);
  const std::string text = r.error().text;
  EXPECT_TRUE(text.starts_with("tactile collect: only 0 aligned frames captured")) << text;
  std::uint64_t tactile_rx = 0;
  for (const auto& rec : logs.records()) {
    // The prefix is 30 characters long, so the number starts at index 30; stoull stops at the
    // first character that is not a digit.
    if (rec.message.starts_with("collect: tactile task exit rx=")) tactile_rx = std::stoull(rec.message.substr(30));
  }
  EXPECT_GT(tactile_rx, 0u);
  // The space after the number keeps a shorter count from matching the start of a longer one, such
  // as 12 in 120.
  EXPECT_NE(text.find(fmt::format("drop_no_pose=0, drop_stale=0, drop_dim={} ", tactile_rx)), std::string::npos) << text;
}

}  // namespace
}  // namespace tactile_collect_test
}  // namespace zarn::sdk::glove
