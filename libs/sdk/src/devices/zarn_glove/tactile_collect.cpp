// tactile_collect: one pose of the tactile calibration recorded into a bag. Two tasks receive the joint angles and
// the tactile frames; every tactile frame is paired with the pose nearest in device time (at most 50 ms away from
// it) and appended to the bag's columns, and the calling thread watches the time, the cancel test and the progress.
#include "devices/zarn_glove/tactile_collect.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <thread>

#include "devices/zarn_glove/qpos.hpp"
#include "devices/zarn_glove/tactile_api.hpp"
#include "devices/zarn_glove/tactile_bag.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::sdk::glove {
namespace {

namespace fs = std::filesystem;
namespace log = rt::log;
using core::schemas::HandJointAngles;
using core::schemas::TactileFrame;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPixels = tc::kTactilePixels;

// A stream of the SDK subscription: its end (or the device leaving) ends the task, any other failure is an error.
template <class T>
class SubscriptionSource final : public CollectSource<T> {
 public:
  explicit SubscriptionSource(Subscription<T> sub) : sub_(std::move(sub)) {}
  asio::awaitable<std::optional<std::expected<T, std::string>>> next(const rt::CancellationToken& stop) override {
    // Waits for the stop token and the next item together, so a stream that has gone silent cannot
    // keep its task alive while the controlling thread is joining it. Index 0 is the token.
    auto r = co_await rt::select_biased(stop.on_cancelled(), sub_.on_recv());
    if (r.index() == 0) co_return std::nullopt;
    auto& item = std::get<1>(r);
    if (item) co_return std::move(*item);
    const auto kind = item.error().kind;
    if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) co_return std::nullopt;
    co_return std::unexpected(item.error().to_string());
  }

 private:
  Subscription<T> sub_;
};

// CollectState::fail also fires the shared stop token, so one broken stream ends the other task
// and the controlling loop.
void stream_failed(CollectState& state, std::string text) {
  log::warn(kTactileCollectTarget, "collect: {}", text);
  state.fail(std::move(text));
}

std::expected<void, std::string> check_frames(const std::vector<double>& t, const std::vector<double>& qpos,
                                              const std::vector<float>& pressure) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isfinite(t[i])) return std::unexpected(fmt::format("non-finite timestamp at frame {}", i));
  }
  // The index counts single values, not frames: with 20 joints, index 45 is joint 5 of frame 2,
  // both counted from 0.
  for (std::size_t i = 0; i < qpos.size(); ++i) {
    if (!std::isfinite(qpos[i])) return std::unexpected(fmt::format("non-finite joint value at qpos index {}", i));
  }
  for (std::size_t i = 0; i < pressure.size(); ++i) {
    // Only infinities are refused. NaN is a legal pressure here, since keep_frame stores it for
    // negative readings.
    if (std::isinf(pressure[i])) return std::unexpected(fmt::format("infinite pressure at taxel index {}", i));
  }
  return {};
}

// 2026-03-05T07:08:09Z; the epoch when the clock reads earlier than it.
std::string utc_now_text() {
  auto now = std::chrono::system_clock::now();
  if (now < std::chrono::system_clock::time_point{}) now = {};
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string hand_side_text(const Device& device) {
  auto side = device.get_typed<std::string>("hand_side");
  if (side) return *side;
  // An unreadable hand side does not stop the recording; the bag then says "unknown".
  log::warn(kTactileCollectTarget, "collect: hand_side get failed: {}; defaulting unknown", side.error().to_string());
  return "unknown";
}

}  // namespace

// The first error wins, and later ones are discarded because they may only follow from it. The
// text is stored before the token fires, so whoever sees the stop can already find its cause, and
// the lock is released before the token is touched.
void CollectState::fail(std::string text) {
  {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(text);
  }
  stop.cancel();
}

std::string tactile_bag_file_name(std::uint32_t step, std::string_view pose) {
  std::string name;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Step 3 with "Open
  // hand" gives "step3_Open_hand.bag"; "a b" and "a-b" of the same step share one name.
  for (char c : pose) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += ascii_alnum ? c : '_';
  }
  return fmt::format("step{}_{}.bag", step, name);
}

fs::path tactile_bag_path(const fs::path& data_dir, std::uint32_t step, std::string_view pose,
                          const std::optional<fs::path>& explicit_path) {
  // With the data directory /d, the explicit path "runs/a.bag" becomes /d/runs/a.bag, while "/x"
  // is taken as a directory and receives the default name.
  if (!explicit_path) return data_dir / tactile_bag_file_name(step, pose);
  const fs::path p = explicit_path->is_absolute() ? *explicit_path : data_dir / *explicit_path;
  if (p.extension() == ".bag") return p;
  return p / tactile_bag_file_name(step, pose);
}

namespace {

// Poses kept for frames delivered late: about 20 s of the 200 Hz stream.
constexpr std::size_t kMaxPoses = 4096;

// Keeps one paired frame; a duplicate or reversed device time is dropped.
void keep_frame(CollectState& state, const CollectState::WaitingFrame& frame, const std::array<double, 20>& pose) {
  const std::uint64_t ts = frame.us;
  // Keeps the time column strictly increasing. These drops enter none of the drop counters, so the
  // summary's frames and drops need not add up to the tactile frames received.
  if (state.kept_any && ts <= state.last_kept_us) {
    if (!state.warned_order.exchange(true)) {
      log::warn(kTactileCollectTarget,
                "collect: dropping non-monotonic tactile timestamp {} <= {} (duplicate or reversed); further such "
                "drops silenced",
                ts, state.last_kept_us);
    }
    return;
  }
  state.kept_any = true;
  state.last_kept_us = ts;
  // The first kept frame sets the zero of the time column, so the column starts at 0. With t0 at
  // 1000000 us, a frame at 1005000 us is stored as 0.005 s.
  if (!state.t0_set.exchange(true)) state.t0_us.store(static_cast<std::int64_t>(ts));
  {
    // The three columns are appended under separate locks, yet their rows stay aligned because
    // every path to here holds pair_mu. t_mu is still needed: the controlling thread calls
    // aligned() during the recording without pair_mu.
    std::lock_guard lock(state.t_mu);
    state.t.push_back(static_cast<double>(static_cast<std::int64_t>(ts) - state.t0_us.load()) * 1e-6);
  }
  {
    std::lock_guard lock(state.qpos_mu);
    state.qpos.insert(state.qpos.end(), pose.begin(), pose.end());
  }
  {
    std::lock_guard lock(state.pressure_mu);
    // A negative reading is stored as NaN, which keeps the taxel's place in the row while the
    // pressure range skips it.
    for (float v : frame.data) state.pressure.push_back(v < 0 ? NAN : v);
  }
}

// One frame with the received pose nearest in device time, within the tolerance (an unstamped pose pairs with
// nothing). Under pair_mu.
void pair_frame(CollectState& state, const CollectState::WaitingFrame& frame) {
  // Reached only in the final pass: before that, pair_ready_frames holds frames back while there
  // is no pose, and trimming below always leaves one. So drop_no_pose stays 0 until both tasks are
  // done.
  if (state.poses.empty()) {
    state.drop_no_pose.fetch_add(1);
    return;
  }
  const CollectState::TimedPose* nearest = nullptr;
  std::uint64_t nearest_gap = 0;
  for (const auto& p : state.poses) {
    // The times are unsigned, so the smaller is always subtracted from the larger; a plain
    // difference would wrap to a huge gap whenever the pose is the newer one.
    const std::uint64_t gap = frame.us > p.us ? frame.us - p.us : p.us - frame.us;
    // On equal gaps the pose that arrived first is kept. For a frame at 105000 us and poses at
    // 100000 and 108000, the gaps are 5000 and 3000, so the second is taken.
    if (!nearest || gap < nearest_gap) {
      nearest = &p;
      nearest_gap = gap;
    }
  }
  // A gap of exactly the tolerance still pairs. Both cases, an unstamped nearest pose and one too
  // far away, are counted as stale.
  if (nearest->us == 0 || nearest_gap > kPairingToleranceUs) {
    state.drop_stale.fetch_add(1);
  } else {
    keep_frame(state, frame, nearest->qpos);
  }
  // A later frame is newer than this one (an older one is dropped as reversed): poses beyond the tolerance
  // before it can pair with none.
  while (state.poses.size() > 1 && state.poses.front().us + kPairingToleranceUs < frame.us) state.poses.pop_front();
}

// Pairs the waiting frames, in arrival order, whose device time the newest pose has reached: a pose nearer to
// one of them may still come until then. Every waiting frame once `all`. Under pair_mu.
void pair_ready_frames(CollectState& state, bool all) {
  while (!state.waiting.empty()) {
    const auto& frame = state.waiting.front();
    // A frame at 105000 us waits while the newest pose is at 104000. When one at 109000 arrives
    // the frame is released, and pairs with 104000 (gap 1000 against 4000). The front frame also
    // holds back those behind it, which keeps arrival order.
    if (!all && (state.poses.empty() || state.poses.back().us < frame.us)) break;
    // The frame is a reference into the queue, so it may be popped only after the pairing has
    // copied its values.
    pair_frame(state, frame);
    state.waiting.pop_front();
  }
}

}  // namespace

asio::awaitable<void> run_pose_task(CollectSource<HandJointAngles>& source, CollectState& state) {
  std::uint64_t rx = 0;
  // Ends without an error when the source returns none, whether the stream closed or the stop
  // token fired; only a stream error reaches stream_failed.
  while (auto item = co_await source.next(state.stop)) {
    if (!*item) {
      stream_failed(state, fmt::format("pose stream ended after {} frame(s): {}", rx, item->error()));
      break;
    }
    ++rx;
    state.pose_frames.fetch_add(1);
    if (rx == 1) log::info(kTactileCollectTarget, "collect: first pose frame received");
    // A pose that cannot be converted is skipped, though it is already counted in pose_frames.
    if (auto q = hand_joint_angles_to_qpos(**item)) {
      // The lock ends with this block, before the next co_await, so it is not held while the task
      // is suspended waiting for the stream.
      std::lock_guard lock(state.pair_mu);
      if (state.poses.size() >= kMaxPoses) state.poses.pop_front();
      state.poses.push_back({(*item)->header.timestamp_us, *q});
      // A new pose may be the one that waiting tactile frames were held for, so pairing is tried
      // on this side as well.
      pair_ready_frames(state, false);
    }
  }
  log::info(kTactileCollectTarget, "collect: pose task exit rx={}", rx);
}

asio::awaitable<void> run_tactile_task(CollectSource<TactileFrame>& source, CollectState& state) {
  std::uint64_t rx = 0;
  while (auto item = co_await source.next(state.stop)) {
    if (!*item) {
      stream_failed(state, fmt::format("tactile stream ended after {} frame(s): {}", rx, item->error()));
      break;
    }
    TactileFrame& frame = **item;
    ++rx;
    // Counted before the size check, so frames of the wrong size are part of the total that
    // drop_ratio divides by.
    state.tactile_frames.fetch_add(1);
    if (rx == 1) log::info(kTactileCollectTarget, "collect: first tactile frame received");
    // A wrong-sized frame must not reach the pressure column, where rows are told apart only by
    // their fixed length. The error is logged once, but each such frame is counted.
    if (frame.data.size() != kPixels) {
      state.drop_dim.fetch_add(1);
      if (!state.warned_dim.exchange(true)) {
        log::error(kTactileCollectTarget,
                   "collect: tactile frame len {} != expected {} (24x31) — incompatible device/recording (legacy "
                   "768?); rejecting all such frames",
                   frame.data.size(), kPixels);
      }
      continue;
    }
    std::lock_guard lock(state.pair_mu);
    state.waiting.push_back({frame.header.timestamp_us, std::move(frame.data)});
    // The newest pose may already be at or past this frame's time, in which case it is paired at
    // once instead of waiting for another pose.
    pair_ready_frames(state, false);
  }
  log::info(kTactileCollectTarget, "collect: tactile task exit rx={}", rx);
}

void pair_waiting_frames(CollectState& state) {
  // Must come after both tasks are done: pairing early could give a frame a farther pose than one
  // still on its way, and the last drop counts are settled here.
  std::lock_guard lock(state.pair_mu);
  pair_ready_frames(state, true);
}

std::expected<CollectSummary, std::string> finish_tactile_collect(
    CollectState& state, std::string_view pose, std::string_view hand_side, const fs::path& path,
    const std::function<void(const CollectProgress&)>& progress) {
  tc::TactileBag bag;
  {
    // Takes the three locks together without risk of deadlock. The columns are moved out, so the
    // state is empty afterwards and a recording can be finished only once.
    std::scoped_lock lock(state.t_mu, state.qpos_mu, state.pressure_mu);
    bag.t = std::move(state.t);
    bag.qpos = std::move(state.qpos);
    bag.pressure = std::move(state.pressure);
  }
  const auto frames = bag.t.size();
  const std::uint64_t no_pose = state.drop_no_pose, stale = state.drop_stale, dim = state.drop_dim;
  log::info(kTactileCollectTarget, "collect: recording done frames={} drop_no_pose={} drop_stale={} drop_dim={}",
            frames, no_pose, stale, dim);
  // Checked before "saving" is reported, so a recording that is too short never announces a save.
  // The message carries the drop counts because they show which stream was at fault.
  if (frames < kMinAlignedFrames) {
    return std::unexpected(fmt::format(
        "only {} aligned frames captured — pose pipeline may be stale, or tactile is an incompatible size "
        "(drop_no_pose={}, drop_stale={}, drop_dim={} — drop_dim>0 means non-744 tactile, e.g. legacy 768 firmware)",
        frames, no_pose, stale, dim));
  }
  progress(CollectPhase{"saving"});

  CollectSummary s;
  s.path = path;
  s.tactile_frames = state.tactile_frames;
  s.pose_frames = state.pose_frames;
  s.drop_no_pose = no_pose;
  s.drop_stale = stale;
  s.drop_dim = dim;
  s.frames = static_cast<std::uint32_t>(frames);
  // With 1000 tactile frames, 30 stale and 20 of the wrong size, the ratio is 0.05. Without any
  // tactile frame it is 0 rather than a division by zero.
  s.drop_ratio = s.tactile_frames == 0 ? 0.0F
                                       : static_cast<float>(static_cast<double>(no_pose + stale + dim) /
                                                            static_cast<double>(s.tactile_frames));
  // Without a finite pressure the range is reported as 0, and pressure_flat is then true as well.
  s.pressure_range = finite_pressure_range(bag.pressure).value_or(0.0F);
  s.pressure_flat = pressure_is_flat(bag.pressure);
  s.qpos_moving = joints_vary(bag.qpos);

  // Both checks have to come before the write, as write_tactile_bag does not validate and would
  // replace an existing bag with a bad one.
  if (auto ok = check_frames(bag.t, bag.qpos, bag.pressure); !ok) {
    return std::unexpected("bag frame validation: " + ok.error());
  }
  bag.pose = std::string(pose);
  bag.hand_side = std::string(hand_side);
  bag.recorded_at = utc_now_text();
  bag.frames = s.frames;
  if (auto ok = tc::validate_tactile_bag(bag); !ok) return std::unexpected("bag validate: " + ok.error().display());
  log::info(kTactileCollectTarget, "collect: writing bag to {}", tc::quoted_for_message(path.native()));
  if (auto ok = write_tactile_bag(bag, path); !ok) return std::unexpected("bag write: " + ok.error().display());
  log::info(kTactileCollectTarget, "collect: bag written");
  return s;
}

std::expected<CollectSummary, std::string> run_tactile_collect(
    CollectSource<HandJointAngles>& poses, CollectSource<TactileFrame>& tactile, std::string_view pose,
    std::string_view hand_side, float duration_s, const fs::path& path,
    const std::function<void(const CollectProgress&)>& progress, const std::function<bool()>& cancelled) {
  rt::RuntimeOptions options;
  options.workers = 2;
  options.thread_name = "tactile-collect";
  auto runtime = rt::Runtime::multi_thread(std::move(options));
  if (!runtime) return std::unexpected(fmt::format("build collect runtime: {}", rt::to_string(runtime.error())));
  // Both tasks hold references to this state and to the two sources, so no return may come between
  // the spawns and the joins below.
  CollectState state;
  auto pose_task = rt::spawn(*runtime, run_pose_task(poses, state));
  auto tactile_task = rt::spawn(*runtime, run_tactile_task(tactile, state));

  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
  const auto start = Clock::now();
  auto last_progress = start;
  bool stopped = false;
  for (;;) {
    const auto now = Clock::now();
    // The time is tested before the cancel, so a cancel that arrives once the duration has passed
    // does not discard a complete recording.
    if (now - start >= duration) break;
    if (cancelled()) {
      state.stop.cancel();
      break;
    }
    // Set from inside only by a stream error. A stream that merely ends does not fire the token,
    // and the loop then waits out the duration.
    if (state.stop.is_cancelled()) break;
    // The loop looks up about every 200 ms, so a cancel is noticed with that delay and a recording
    // can run over by as much: 1.05 s ends near 1.2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (Clock::now() - last_progress >= std::chrono::seconds(1)) {
      progress(CollectProgressUpdate{std::chrono::duration<float>(Clock::now() - start).count(), state.aligned(),
                                     state.drop_no_pose, state.drop_stale});
      last_progress = Clock::now();
    }
  }
  // Has to be read before the cancel on the next line, which fires the token on every path; read
  // later, each full recording would look cancelled.
  stopped = state.stop.is_cancelled();
  state.stop.cancel();
  // Both joins come before any result is looked at, because an early return would destroy the
  // state under a task that is still running.
  auto pose_end = pose_task.join_blocking();
  auto tactile_end = tactile_task.join_blocking();
  (*runtime)->shutdown(std::chrono::seconds(5));
  pair_waiting_frames(state);

  {
    std::lock_guard lock(state.error_mu);
    // Tested before `stopped`, since a stream error fires the same token and would otherwise be
    // reported as a cancellation.
    if (state.error) {
      log::info(kTactileCollectTarget, "collect: stream failed, skipping bag write");
      return std::unexpected(*state.error);
    }
  }
  if (!pose_end) return std::unexpected(fmt::format("pose subscriber task failed: {}", pose_end.error().to_string()));
  if (!tactile_end) {
    return std::unexpected(fmt::format("tactile subscriber task failed: {}", tactile_end.error().to_string()));
  }
  if (stopped) {
    log::info(kTactileCollectTarget, "collect: cancelled, skipping bag write");
    return std::unexpected("collection cancelled before duration elapsed");
  }
  return finish_tactile_collect(state, pose, hand_side, path, progress);
}

std::expected<CollectSummary, SdkError> collect_tactile_pose(const Device& device, const CollectRequest& request) {
  const std::string serial = device.client_device()->serial_number();
  auto data_dir = resolve_calibration_data_dir(request.user_id, serial, std::nullopt);
  // Passed on as it is; the "tactile collect: " prefix is added only to failures after this point.
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path path = tactile_bag_path(*data_dir, request.step, request.pose, request.explicit_path);

  const auto fail = [](std::string text) { return std::unexpected(SdkError::internal("tactile collect: " + text)); };
  const double d = request.duration_s;
  if (!std::isfinite(d) || d < 0 || d > 1e12) return fail(fmt::format("invalid duration {}", request.duration_s));

  const std::string hand_side = hand_side_text(device);
  log::info(kTactileCollectTarget, "collect: hand_side={}", hand_side);
  request.progress(CollectPhase{"ready"});

  log::info(kTactileCollectTarget, "collect: subscribing hand_joint_angles");
  auto joints = device_subscribe_typed<HandJointAngles>(device, "hand_joint_angles");
  if (!joints) return fail("subscribe hand_joint_angles: " + joints.error().to_string());
  log::info(kTactileCollectTarget, "collect: subscribing tactile");
  auto tactile = device_subscribe_typed<TactileFrame>(device, "tactile");
  if (!tactile) return fail("subscribe tactile: " + tactile.error().to_string());

  // The tasks use these sources by reference. They may live on this stack because
  // run_tactile_collect joins both tasks before it returns.
  SubscriptionSource<HandJointAngles> pose_source(std::move(*joints));
  SubscriptionSource<TactileFrame> tactile_source(std::move(*tactile));
  auto done = run_tactile_collect(pose_source, tactile_source, request.pose, hand_side, request.duration_s, path,
                                  request.progress, request.cancelled);
  if (!done) return fail(done.error());
  return std::move(*done);
}

}  // namespace zarn::sdk::glove
