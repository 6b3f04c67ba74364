/*
 * Runs the guided collection as a loop over poses, where each pose passes through movement, hold
 * and collect phases fed by wait_pose_frame. That wait races the next frame against cancellation
 * and the pose's deadline, and gives the frame to the recorder before any check sees it.
 * collect_poses makes a fresh PoseRun per pose but keeps one hold window for the whole run, which
 * wait_for_movement empties before hold_and_collect fills it again. Only frames from an unbroken
 * collect phase reach the result. An error from a wait passes up unchanged and drops the poses
 * collected so far.
 */
#include "execute/executors/calibrate/collector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "execute/executors/calibrate/errors.hpp"
#include "execute/executors/calibrate/stability.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk::calibrate {
namespace {

using core::schemas::EmfPoseArray;
namespace log = rt::log;

// begin_wait() has to come before poll(), subscribe() or unsubscribe(): branch_ is empty until
// then and those three dereference it without a check.
class SubscriptionFrameSource final : public PoseFrameSource {
 public:
  explicit SubscriptionFrameSource(std::shared_ptr<Subscription<EmfPoseArray>> sub) : sub_(std::move(sub)) {}
  // Replaces the branch of the previous wait, so that each wait polls a receive of its own.
  void begin_wait() override { branch_.emplace(sub_->on_recv()); }
  std::optional<PoseFrame> poll() override { return branch_->poll(); }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { branch_->subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) override { branch_->unsubscribe(w); }

 private:
  std::shared_ptr<Subscription<EmfPoseArray>> sub_;
  // Declared after sub_ so that it is destroyed first, while the subscription it came from is
  // still held.
  std::optional<Subscription<EmfPoseArray>::RecvBranch> branch_;
};

// Gives select a small value to hold in place of the abstract source. The pointer does not own, so
// the source must outlive the select.
struct SourceBranch {
  using value_type = PoseFrame;
  PoseFrameSource* source;
  std::optional<value_type> poll() { return source->poll(); }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { source->subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) { source->unsubscribe(w); }
};

// Converts whole seconds and the remainder separately, then adds them: 1.25 s becomes 1 +
// 250000000 / 1e9 = 1.25.
float seconds_f32(rt::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// kNoVariance is a marker and not a measurement, so events carry infinity in its place.
float variance_f32(double v) {
  return v == kNoVariance ? std::numeric_limits<float>::infinity() : static_cast<float>(v);
}

// Goes into the events only. Whether a hand counts as still is decided by the window built from
// HOLD_STABILITY, so changing this number alone does not change when a pose is accepted.
constexpr float kVarianceTarget = 0.0002f;

// The state of one pose while it is collected.
struct PoseRun {
  // Counts from zero and is sent that way in events, while the log lines add one: the first of
  // eight poses is step_index 0 and "1/8".
  std::size_t index = 0;
  std::size_t total = 0;
  const CalibrationPose* pose = nullptr;
  // Stays empty when the request skips constraints; the check is still called, with nothing in the
  // list.
  std::span<const PoseConstraint> constraints;
  bool mirror = false;
  // One limit for movement, hold and collection together. A broken hold or collection does not
  // extend it.
  rt::TimePoint deadline{};
  // Time of the first frame in the current unbroken run of good frames; empty while the pose is
  // not held.
  std::optional<rt::TimePoint> hold_start;
  // Being set is what marks the collect phase; there is no separate state variable.
  std::optional<rt::TimePoint> collect_start;
  rt::TimePoint last_event{};
  // Collections begun, the successful one included, so 1 means that none was broken off.
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
  std::vector<EmfPoseArray> frames;
};

TypedFieldMap step_event(const PoseRun& p, std::string state) {
  auto e = typed_fields_with_string(typed_fields_new(std::string(kCalibrateOperation)), "state", std::move(state));
  e = typed_fields_with_u32(std::move(e), "step_index", static_cast<std::uint32_t>(p.index));
  e = typed_fields_with_string(std::move(e), "step_name", std::string(p.pose->name));
  return typed_fields_with_u32(std::move(e), "step_total", static_cast<std::uint32_t>(p.total));
}

// "waiting_stable" and "collecting": the elapsed time under its own keys, the checks and the diagnostics.
TypedFieldMap phase_event(const PoseRun& p, bool collecting, float elapsed, bool variance_ok, bool constraints_ok,
                          double variance, const EmfPoseArray& frame) {
  auto e = step_event(p, collecting ? "collecting" : "waiting_stable");
  e = typed_fields_with_f32(std::move(e), collecting ? "collect_elapsed" : "hold_elapsed", elapsed);
  // The 1.0 is written out apart from kHoldTarget and kCollectTarget, both one second, so a change
  // to either has to be made here too.
  e = typed_fields_with_f32(std::move(e), collecting ? "collect_target" : "hold_target", 1.0f);
  e = typed_fields_with_bool(std::move(e), "variance_ok", variance_ok);
  e = typed_fields_with_bool(std::move(e), "constraints_ok", constraints_ok);
  e = typed_fields_with_f32(std::move(e), "variance", variance_f32(variance));
  e = typed_fields_with_f32(std::move(e), "variance_target", kVarianceTarget);
  return pose_diag_metrics(std::move(e), p.constraints, frame, p.mirror);
}

// Takes a function that makes the event, so that without a hook no event is built. The function
// runs inside this call, which lets callers capture locals by reference.
template <class F>
void emit(const FeedbackHook& hook, F&& make) {
  if (hook) (*hook)(make());
}

bool finite3(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Compares before adding, so the sum cannot wrap: for 32 bits, 4294967295 + 1 stays 4294967295. It
// expects b not to be negative.
template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// Waits for the wearer to leave the previous pose.
asio::awaitable<std::expected<void, SdkError>> wait_for_movement(PoseFrameSource& source, const PoseRun& p,
                                                                 StabilityWindow& hold,
                                                                 const rt::CancellationToken& cancel,
                                                                 const CollectionRequest& request) {
  emit(request.feedback, [&] { return step_event(p, "waiting_movement"); });
  log::info(kCalibrateTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement", p.index + 1, p.total, p.pose->name);
  // A new window for each pose, with its own settings, so motion is judged only from frames
  // received since this wait began.
  auto movement = stability_window_new(MOVEMENT_STABILITY);
  for (;;) {
    auto wait = wait_pose_frame(source, p.pose->name, p.deadline, cancel, request.recorder);
    auto frame = co_await std::move(wait);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    stability_window_push(movement, fingertip_positions(*frame));
    // The result of the push is ignored because motion, not stillness, is wanted here. A window
    // that has no variance yet proves nothing and is passed over.
    if (movement.last_variance != kNoVariance && movement.last_variance > MOVEMENT_STABILITY.threshold) {
      log::info(kCalibrateTarget, "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6f})", p.index + 1,
                p.total, p.pose->name, movement.last_variance);
      // The hold window still has samples of the previous pose; left in, they would count towards
      // the stability of the new one.
      stability_window_reset(hold);
      co_return std::expected<void, SdkError>{};
    }
  }
}

// Holds and collects one pose; the frames of the attempt that completed.
asio::awaitable<std::expected<std::vector<EmfPoseArray>, SdkError>> hold_and_collect(
    PoseFrameSource& source, PoseRun& p, StabilityWindow& hold, const rt::CancellationToken& cancel,
    const CollectionRequest& request) {
  log::info(kCalibrateTarget, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1f}s, collect {:.1f}s)",
            p.index + 1, p.total, p.pose->name, 1.0, 1.0);
  p.hold_start.reset();
  p.collect_start.reset();
  p.attempts = 0;
  p.discarded_frames = 0;
  p.frames.clear();
  // Starting the interval now means the first periodic event comes only after kEventInterval.
  p.last_event = rt::clock().now();
  // True when an event is due, that is, when at least kEventInterval has passed since the last
  // one.
  const auto throttled = [&](rt::TimePoint now) { return now - p.last_event >= kEventInterval; };

  for (;;) {
    auto wait = wait_pose_frame(source, p.pose->name, p.deadline, cancel, request.recorder);
    auto frame = co_await std::move(wait);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    const auto now = rt::clock().now();
    // Every frame goes into the window, even one that fails the checks below, so the push must not
    // be folded into a condition that could skip it.
    const bool stable = stability_window_push(hold, fingertip_positions(*frame));
    // The usability test comes first so that the constraints are only evaluated on five finite
    // poses.
    const bool ok = is_usable_pose_frame(*frame) && check_pose_constraints(p.constraints, *frame, p.mirror);

    if (stable && ok) {
      if (!p.hold_start) p.hold_start = now;
      const auto held = now - *p.hold_start;
      // The first good frame has held = 0 and so always waits. Frames seen during the hold are not
      // kept.
      if (!p.collect_start && held < kHoldTarget) {
        if (throttled(now)) {
          emit(request.feedback, [&] { return phase_event(p, false, seconds_f32(held), true, true, hold.last_variance, *frame); });
          p.last_event = now;
        }
        continue;
      }
      if (!p.collect_start) {
        log::info(kCalibrateTarget, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6f}), collecting",
                  p.index + 1, p.total, p.pose->name, hold.last_variance);
        // The frame that completes the hold is also the first one collected. With good frames
        // every 10 ms from t = 10.00, collecting starts at 11.00 and ends at 12.00 with 101
        // frames.
        p.collect_start = now;
        p.attempts = saturating_add<std::uint32_t>(p.attempts, 1);
        p.frames.clear();
        // Sent whatever the interval says, so that the change of phase is reported at once. It has
        // to precede the push_back, which moves the frame away.
        emit(request.feedback, [&] { return phase_event(p, true, 0.0f, true, true, hold.last_variance, *frame); });
        p.last_event = now;
        p.frames.push_back(std::move(*frame));
        continue;
      }
      const auto collected = now - *p.collect_start;
      if (throttled(now)) {
        emit(request.feedback, [&] { return phase_event(p, true, seconds_f32(collected), true, true, hold.last_variance, *frame); });
        p.last_event = now;
      }
      // Stored before the time is tested, so the frame that reaches the target is part of the
      // result.
      p.frames.push_back(std::move(*frame));
      if (collected >= kCollectTarget) {
        log::info(kCalibrateTarget, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1f}s)",
                  p.index + 1, p.total, p.pose->name, p.frames.size(),
                  std::chrono::duration<double>(collected).count());
        // Only the frames are moved out; collect_poses still reads attempts and discarded_frames
        // from the same PoseRun.
        co_return std::move(p.frames);
      }
      continue;
    }

    // One bad frame voids the whole attempt. If attempts of 40 and 60 frames break off and the
    // third succeeds, the recorder gets attempts = 3 and discarded_frames = 100.
    if (p.collect_start) {
      log::warn(kCalibrateTarget, "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold",
                p.pose->name, p.frames.size());
      p.discarded_frames = saturating_add<std::uint64_t>(p.discarded_frames, p.frames.size());
      p.collect_start.reset();
      p.frames.clear();
    }
    if (throttled(now)) {
      emit(request.feedback, [&] { return phase_event(p, false, 0.0f, stable, ok, hold.last_variance, *frame); });
      p.last_event = now;
    }
    // The next good frame starts the hold from zero. The window keeps its samples here, unlike
    // after a movement wait.
    p.hold_start.reset();
  }
}

}  // namespace

std::unique_ptr<PoseFrameSource> subscription_frame_source(std::shared_ptr<Subscription<EmfPoseArray>> sub) {
  return std::make_unique<SubscriptionFrameSource>(std::move(sub));
}

bool is_usable_pose_frame(const EmfPoseArray& frame) {
  // Needed as well as the loop below, because all_of is true for an empty list.
  if (frame.poses.size() != 5) return false;
  return std::ranges::all_of(frame.poses, [](const auto& p) {
    const auto& o = p.pose.orientation;
    return finite3(p.pose.position) && std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) &&
           std::isfinite(o.w);
  });
}

asio::awaitable<PoseFrame> wait_pose_frame(PoseFrameSource& source, std::string_view pose, rt::TimePoint deadline,
                                           const rt::CancellationToken& cancel, const CollectionRecorder* recorder) {
  // Must run before the select, which polls the receive started here.
  source.begin_wait();
  // The earlier branch wins when several are ready, so a steady stream of frames cannot hold off
  // cancellation or the deadline. The cases below depend on this order.
  auto select = rt::select_biased(cancel.on_cancelled(), rt::on_deadline(deadline), SourceBranch{&source});
  auto r = co_await std::move(select);
  switch (r.index()) {
    case 0:
      log::warn(kCalibrateTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
      co_return std::unexpected(calibration_cancelled());
    case 1:
      log::warn(kCalibrateTarget, "[calibrate] Pose '{}' timed out after {}s", pose, kPoseTimeLimitSeconds);
      co_return std::unexpected(calibrate_error(CalibrateError::PoseTimedOut, pose_timed_out_message(pose)));
    default: break;
  }
  auto frame = std::get<2>(std::move(r));
  if (!frame) {
    // Both kinds mean that no more frames will come, so they are reported as one calibration
    // error.
    const auto kind = frame.error().kind;
    if (kind == SdkError::Kind::Disconnected || kind == SdkError::Kind::StreamClosed) {
      log::warn(kCalibrateTarget, "[calibrate] EMF data stream closed during pose '{}'", pose);
      co_return std::unexpected(calibrate_error(CalibrateError::StreamClosed, stream_closed_message(pose)));
    }
    log::warn(kCalibrateTarget, "[calibrate] Unexpected error during pose '{}': {}", pose, frame.error().to_string());
    co_return frame;
  }
  // Runs in every phase and before the usability check, so the recorder also gets frames that the
  // collection later rejects.
  if (recorder && recorder->frame) recorder->frame(*frame);
  co_return frame;
}

asio::awaitable<std::expected<CollectedFrames, SdkError>> collect_poses(PoseFrameSource& source,
                                                                        const rt::CancellationToken& cancel,
                                                                        CollectionRequest request) {
  CollectedFrames out;
  auto hold = stability_window_new(HOLD_STABILITY);
  for (std::size_t i = 0; i < request.poses.size(); ++i) {
    PoseRun p;
    p.index = i;
    p.total = request.poses.size();
    p.pose = request.poses[i];
    if (!request.skip_constraints) p.constraints = p.pose->constraints;
    p.mirror = request.mirror;
    p.deadline = rt::deadline_after(kPoseTimeLimit);
    // The first pose has no earlier one to leave, and its hold window is still empty.
    if (i > 0) {
      auto moved = wait_for_movement(source, p, hold, cancel, request);
      auto m = co_await std::move(moved);
      if (!m) co_return std::unexpected(std::move(m.error()));
    }
    auto held = hold_and_collect(source, p, hold, cancel, request);
    auto frames = co_await std::move(held);
    if (!frames) co_return std::unexpected(std::move(frames.error()));
    const auto count = static_cast<std::uint32_t>(frames->size());
    emit(request.feedback, [&] { return typed_fields_with_u32(step_event(p, "done"), "frames_collected", count); });
    // The step callback gets a view of the frames, so it must run before they are moved into the
    // result.
    if (request.recorder && request.recorder->step) {
      request.recorder->step(i, p.pose->name, *frames, p.attempts, p.discarded_frames);
    }
    out.insert_or_assign(std::string(p.pose->name), std::move(*frames));
  }
  co_return out;
}

asio::awaitable<std::expected<CollectedFrames, SdkError>> collect_poses_at_full_rate(PoseFrameSource& source,
                                                                                     const rt::CancellationToken& cancel,
                                                                                     CollectionRequest request,
                                                                                     EmfRateRestore restore) {
  auto collect = collect_poses(source, cancel, std::move(request));
  // The outcome is kept and not yet examined, so that the rate is restored after a failed
  // collection too.
  auto frames = co_await std::move(collect);
  auto back = restore_emf_rate(restore);
  co_await std::move(back);
  co_return frames;
}

}  // namespace zarn::sdk::calibrate
