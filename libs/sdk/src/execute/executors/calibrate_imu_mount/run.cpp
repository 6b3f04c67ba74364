// g++ 12 mistakes the coroutine frame's own allocation and release for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "execute/executors/calibrate_imu_mount/run.hpp"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>

#include "execute/executors/calibrate_imu_mount/errors.hpp"
#include "execute/executors/calibrate_imu_mount/finish.hpp"
#include "execute/executors/calibrate_imu_mount/params.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::sdk::calibrate_imu_mount {
namespace {

using algorithms::ImuMountJob;
using core::schemas::EmfPoseArray;
using core::schemas::ImuData;
namespace log = rt::log;

template <class T>
using Result = std::expected<T, SdkError>;

// Attempts per step, counting the first. Failed solves use them up; a timeout, a closed stream or
// a cancellation ends the run at once.
inline constexpr std::uint32_t kAttempts = 3;

// What every event of a step carries.
struct StepContext {
  // Both pointers are borrowed from run_imu_mount's coroutine frame, which stays alive while the
  // step is awaited.
  const ImuMountRunInputs* in = nullptr;
  const ImuMountStep* step = nullptr;
  // Zero-based, so the last step reports total - 1.
  std::uint32_t index = 0;
  std::uint32_t total = 0;
};

TypedFieldMap step_event(const StepContext& s, std::string state) {
  auto e = typed_fields_with_string(typed_fields_new(std::string(kImuMountOperation)), "state", std::move(state));
  e = typed_fields_with_u32(std::move(e), "step_index", s.index);
  e = typed_fields_with_u32(std::move(e), "step_total", s.total);
  return typed_fields_with_string(std::move(e), "step_name", s.step->name);
}

// Takes a function that builds the event, so nothing is built when the run has no feedback hook.
template <class F>
void emit(const StepContext& s, F&& make) {
  if (s.in->feedback) (*s.in->feedback)(make());
}

void emit_waiting_rest(const StepContext& s, double rest_elapsed_s) {
  emit(s, [&] {
    auto e = typed_fields_with_f64(step_event(s, "waiting_rest"), "rest_elapsed", rest_elapsed_s);
    return typed_fields_with_f64(std::move(e), "rest_target", s.step->rest_target_s());
  });
}

void emit_recording(const StepContext& s, const RecordingProgress& p) {
  emit(s, [&] {
    auto e = typed_fields_with_f64(step_event(s, "recording"), "elapsed", p.elapsed_s);
    e = typed_fields_with_u32(std::move(e), "phases", p.phases);
    e = typed_fields_with_f64(std::move(e), "swept_deg", p.swept_deg);
    return typed_fields_with_f64(std::move(e), "trailing_rest_s", p.trailing_rest_s);
  });
}

// Cancels the attempt's token however the attempt ends, which stops its forwarders.
struct StopOnExit {
  // Shares its state with the copies in the forwarders' sinks, so cancelling here reaches both of
  // them.
  rt::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

// One attempt of a step: subscribe, wait for the rest, record until the motion is complete. The recording, or the
// failure that ends the run.
asio::awaitable<Result<ImuMountRecording>> record_attempt(const StepContext& s, const ImuMountIo& io,
                                                          const ImuMountParams& p) {
  // Declared before the channel and the recorder so that every return below, including a failed
  // second subscription, stops the forwarders already started.
  StopOnExit stop{rt::CancellationToken()};
  auto [tx, rx] = rt::mpsc::unbounded_channel<StepFrame>();
  std::vector<rt::JoinHandle<void>> forwarders;
  // Both streams feed one channel, so the loop below handles their frames one at a time and the
  // recorder needs no lock.
  const std::array<std::string, 2> topics = {s.step->imu_topic(), "emf_poses"};
  for (const std::string& topic : topics) {
    auto opened = io.open_stream(topic, StepFrameSink{tx, stop.token});
    if (!opened) {
      co_return std::unexpected(
          imu_mount_error(ImuMountErrorCode::SubscribeFailed, subscribe_failed_message(topic, opened.error())));
    }
    forwarders.push_back(std::move(*opened));
  }
  { auto gone = std::move(tx); }  // the channel ends once both forwarders have

  // One deadline covers the rest and the motion of this attempt, and a retry gets a new one. With
  // 120 s, three attempts may record for up to 360 s in all, solving not included.
  const auto deadline = rt::deadline_after(
      std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(p.step_timeout_s)));
  emit_waiting_rest(s, 0);
  StepRecorder recorder(*s.step, io.statistics);
  for (;;) {
    // The order is the priority: cancellation, then the deadline, then frames. A steady flow of
    // frames therefore cannot hold off either of the first two.
    auto wait = rt::select_biased(s.in->cancel.on_cancelled(), rt::on_deadline(deadline), rx.on_recv());
    auto got = co_await std::move(wait);
    if (got.index() == 0) co_return std::unexpected(imu_mount_cancelled());
    if (got.index() == 1) {
      co_return std::unexpected(
          imu_mount_error(ImuMountErrorCode::StepTimedOut, step_timed_out_message(s.step->name, p.step_timeout_s)));
    }
    auto& frame = std::get<2>(got);
    // An empty receive means that the channel has ended. The end of either stream fails the run
    // even if the other still delivers, since the solver is given both recordings.
    if (!frame || std::holds_alternative<StreamEnded>(*frame)) {
      co_return std::unexpected(imu_mount_error(ImuMountErrorCode::StreamClosed, stream_closed_message(s.step->name)));
    }
    // EMF frames are only stored; progress and completion are decided on IMU samples.
    if (const auto* emf = std::get_if<EmfPoseArray>(&*frame)) {
      recorder.add_emf(*emf);
      continue;
    }
    const StepUpdate u = recorder.add_imu(imu_sample(std::get<ImuData>(*frame)));
    // The recorder has already started over with this sample. The attempt goes on under its old
    // deadline, so the wearer has to rest again in the time that is left.
    if (u.time_jump_s) {
      log::warn(kImuMountRunTarget, "calibrate_imu_mount: IMU timestamp jumped {:.1f}s, step '{}' buffer reset",
                *u.time_jump_s, s.step->name);
    }
    if (u.rest_elapsed_s) emit_waiting_rest(s, *u.rest_elapsed_s);
    if (u.recording) emit_recording(s, *u.recording);
    if (u.complete) break;
  }
  // On success the forwarders are stopped and awaited here, so neither is still running when the
  // solver starts or a retry subscribes to the same topics.
  stop.token.cancel();
  for (auto& f : forwarders) {
    auto joined = f.join();
    (void)co_await std::move(joined);
  }
  co_return std::move(recorder).take();
}

// Moves the samples into shared constant vectors, so copying the job does not copy the recording.
ImuMountJob job_of(const ImuMountStep& step, ImuMountRecording rec, const ImuMountParams& p) {
  ImuMountJob job;
  if (step.finger) {
    job.kind = algorithms::ImuMountFingerJob{*step.finger};
    job.grav_up_sign = p.grav_up_sign;
  } else {
    job.kind = algorithms::ImuMountPalmJob{};
    // The palm's sign is fixed; the hand side and a requested sign affect fingers only.
    job.grav_up_sign = 1.0;
  }
  job.imu = std::make_shared<const std::vector<algorithms::ImuMountSample>>(std::move(rec.imu));
  job.emf = std::make_shared<const std::vector<std::vector<algorithms::EmfOrientationSample>>>(std::move(rec.emf));
  job.rho = p.rho;
  return job;
}

// Attempts of one step until one solves; the failure that ends the run otherwise.
asio::awaitable<Result<ImuMountStepResult>> run_step(const StepContext& s, const ImuMountIo& io,
                                                     const ImuMountParams& p, const std::string& user) {
  // Has no end condition because every path returns by the last attempt.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto record = record_attempt(s, io, p);
    auto recording = co_await std::move(record);
    if (!recording) co_return std::unexpected(std::move(recording.error()));

    // Counted before the recording is moved into the job below.
    const auto imu_frames = static_cast<std::uint32_t>(std::min<std::size_t>(recording->imu.size(), UINT32_MAX));
    emit(s, [&] { return typed_fields_with_u32(step_event(s, "solving"), "imu_frames", imu_frames); });
    // The closure owns its solver and job, so the pool thread refers to nothing in this
    // coroutine's frame.
    auto solve = on_blocking_pool([solve = io.solve, job = job_of(*s.step, std::move(*recording), p)] { return solve(job); });
    auto solved = co_await std::move(solve);
    // This outer failure means that the task itself did not finish, and it is not retried. A
    // solver that ran and refused the data is the inner error handled further down, which is.
    if (!solved) {
      co_return std::unexpected(
          imu_mount_error(ImuMountErrorCode::SolveFailed, fmt::format("solve task: {}", solved.error().message())));
    }
    // A running solver is awaited to its end; the run stops right after it.
    if (s.in->cancel.is_cancelled()) co_return std::unexpected(imu_mount_cancelled());

    if (*solved) {
      ImuMountStepResult result = std::move(**solved);
      emit(s, [&] { return with_quality_fields(typed_fields_with_u32(step_event(s, "step_done"), "attempt", attempt), result); });
      co_return result;
    }
    const std::string message = algorithms::to_string(solved->error());
    log::warn(kImuMountRunTarget, "calibrate_imu_mount: step '{}' attempt {} failed: {}", s.step->name, attempt, message);
    emit(s, [&] {
      auto e = typed_fields_with_u32(step_event(s, "step_failed"), "attempt", attempt);
      return typed_fields_with_string(std::move(e), "message", message);
    });
    // Comes after the "step_failed" event, so the last failed attempt is reported like the earlier
    // ones before the run ends.
    if (attempt == kAttempts) {
      co_return std::unexpected(imu_mount_error(ImuMountErrorCode::SolveFailed,
                                                fmt::format("step '{}' failed {} times: {}", s.step->name, kAttempts, message)));
    }
    // Checked before the wearer is asked to repeat the motion: a result for a user who is no
    // longer current could not be stored.
    if (auto same = io.store->check_user(user); !same) {
      co_return std::unexpected(imu_mount_error(ImuMountErrorCode::UserChanged, same.error().to_string()));
    }
  }
}

// Runs as its own task, owns its subscription and copies frames into the attempt's channel. It
// ends on cancellation, on a stream error or when the channel refuses a frame.
template <class T>
asio::awaitable<void> forward_frames(Subscription<T> sub, StepFrameSink sink) {
  for (;;) {
    auto wait = rt::select_biased(sink.stop.on_cancelled(), sub.on_recv());
    auto got = co_await std::move(wait);
    // A requested stop is not an ended stream, so no StreamEnded is sent.
    if (got.index() == 0) co_return;
    auto& frame = std::get<1>(got);
    if (!frame) {
      // A frame that does not decode is skipped; anything else ends the stream.
      if (frame.error().kind == SdkError::Kind::DeserializeError) continue;
      (void)sink.frames.try_send(StreamEnded{sub.topic(), std::move(frame.error())});
      co_return;
    }
    // A refused frame means that the attempt no longer receives, so there is nothing left to
    // forward to.
    if (!sink.frames.try_send(StepFrame(std::move(*frame)))) co_return;
  }
}

// Subscribes before spawning, so a refused subscription is returned to the caller directly and no
// task is started for it.
template <class T>
std::expected<rt::JoinHandle<void>, SdkError> open_forwarded(const Device& device, std::string_view topic,
                                                            StepFrameSink sink) {
  auto sub = device_subscribe_typed<T>(device, topic);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return rt::spawn(forward_frames<T>(std::move(*sub), std::move(sink)));
}

}  // namespace

// Settles the parameters, runs the steps one after another and stores their results together at
// the end; a failure on the way leaves the store unwritten. Both arguments are taken by value
// because the coroutine outlives the call and its steps point into them.
asio::awaitable<ExecuteResult> run_imu_mount(ImuMountRunInputs in, ImuMountIo io) {
  auto params = read_imu_mount_params(in.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  // Follows the first parameter checks, so a bad "fingers" or "rho" is refused without asking the
  // glove.
  auto read_side = on_blocking_pool(io.read_hand_side);
  auto side = co_await std::move(read_side);
  // Folds two layers of failure into one: the pool task's own and that of the GET inside it. Both
  // are then reported by apply_hand_side as a hand-side error.
  const std::expected<std::string, SdkError> side_text =
      side ? std::move(*side) : std::unexpected(SdkError::internal(side.error().message()));
  if (auto ok = apply_hand_side(*params, side_text); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = read_step_limits(*params, in.params); !ok) co_return std::unexpected(std::move(ok.error()));
  // The user is fixed before the first recording, and later checks compare against this value.
  auto user = io.store->user();
  if (!user) co_return std::unexpected(std::move(user.error()));

  // Must not change during the loop, since each StepContext points to one of its elements.
  const std::vector<ImuMountStep> steps = params->steps();
  ImuMountResults results;
  std::vector<std::string> steps_done;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const StepContext s{&in, &steps[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(steps.size())};
    auto step = run_step(s, io, *params, *user);
    auto result = co_await std::move(step);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Results are sorted by name while steps_done keeps the order of the run. For "ring,index"
    // with the palm, steps_done is ring, index, palm and the results are index, palm, ring.
    results.insert_or_assign(steps[i].name, std::move(*result));
    steps_done.push_back(steps[i].name);
  }

  // The last point at which cancelling has an effect; from here the run goes on to the write.
  if (in.cancel.is_cancelled()) co_return std::unexpected(imu_mount_cancelled());
  if (auto same = io.store->check_user(*user); !same) {
    co_return std::unexpected(imu_mount_error(ImuMountErrorCode::UserChanged, same.error().to_string()));
  }
  const std::string created = imu_mount_created_text(rt::utc_now_us());
  // The previous meta is read after all steps, just before the write, so the quality carried over
  // is what the store holds at that time.
  auto entries = imu_mount_store_entries(results, io.store->get_string("imu_mount.meta"),
                                         ImuMountMetaFields{created, io.serial, &*params});
  // The keys are copied out first because the write below takes the entries by move.
  std::vector<std::string> store_keys;
  for (const auto& [key, value] : entries.params) store_keys.push_back(key);
  if (auto ok = write_imu_mount_entries(*io.store, *user, std::move(entries.params)); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  log::info(kImuMountRunTarget,
            "calibrate_imu_mount: imu_mount.* written for {} (user {}); running KF instances reload on next subscribe",
            io.serial, *user);

  nlohmann::ordered_json summary;
  summary["sn"] = io.serial;
  summary["sdk_user"] = *user;
  summary["created"] = created;
  summary["steps_done"] = steps_done;
  summary["quality"] = std::move(entries.quality);
  summary["store_keys"] = store_keys;
  // Compact, on one line. The replace handler puts a substitute character in place of invalid
  // UTF-8, where the default would throw after the parameters have already been stored.
  co_return ExecuteResponse::completed(std::string(kImuMountOperation),
                                       summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The closures hold their own copies of the device, so the io can outlive the reference passed in.
ImuMountIo device_imu_mount_io(const Device& device) {
  ImuMountIo io;
  io.read_hand_side = [device] { return device.get_typed<std::string>("hand_side"); };
  io.store = device.param_store();
  io.serial = device.client_device()->serial_number();
  io.open_stream = [device](std::string_view topic, StepFrameSink sink) -> std::expected<rt::JoinHandle<void>, SdkError> {
    // The topic name picks the frame type: "emf_poses" carries pose arrays, and any other name is
    // read as IMU data, which fits the topics that imu_topic() builds.
    if (topic == "emf_poses") return open_forwarded<EmfPoseArray>(device, topic, std::move(sink));
    return open_forwarded<ImuData>(device, topic, std::move(sink));
  };
  io.solve = algorithms::imu_mount_run_job;
  io.statistics = algorithms::imu_mount_progress;
  return io;
}

ExecuteRun calibrate_imu_mount_run(ExecutorContext ctx) {
  // Built before the context's other members are moved into the run's inputs.
  ImuMountIo io = device_imu_mount_io(ctx.device);
  auto run = run_imu_mount(ImuMountRunInputs{std::move(ctx.params), std::move(ctx.cancel), std::move(ctx.feedback)},
                           std::move(io));
  co_return co_await std::move(run);
}

ExecuteRun calibrate_imu_mount_new(ExecutorContext ctx) { return calibrate_imu_mount_run(std::move(ctx)); }

}  // namespace zarn::sdk::calibrate_imu_mount
