// g++ 12 mistakes the coroutine frame's own allocation and release for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The run reads top to bottom in its states: options, lock and user, the pose loop, the data-set check, training,
// verification and installation (with `install`), finalisation. Each long job and each prompt runs on the blocking
// pool and is awaited, one at a time; every early return releases the lock with the frame.
#include "execute/executors/calibrate_tactile/run.hpp"

#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zarn/nlohmann_json.hpp>

#include "execute/executors/calibrate_tactile/checks.hpp"
#include "execute/executors/calibrate_tactile/events.hpp"
#include "execute/executors/calibrate_tactile/names.hpp"
#include "execute/executors/calibrate_tactile/options.hpp"
#include "execute/executors/calibrate_tactile/poses.hpp"
#include "execute/executors/calibrate_tactile/run_dir.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/sdk/execute/json_f32.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk::calibrate_tactile {
namespace {

namespace fs = std::filesystem;
namespace log = rt::log;
namespace tc = tactile_calibrator;

template <class T>
using Result = std::expected<T, SdkError>;

constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";

SdkError cancelled() {
  return SdkError::execute_error(std::string(kCalibrateTactileOperation), kExecutorCancelled,
                                 "calibrate_tactile cancelled");
}
SdkError aborted() {
  return SdkError::execute_error(std::string(kCalibrateTactileOperation), kExecutorCancelled,
                                 "calibrate_tactile aborted by user");
}

// Runs one job on the blocking pool. A job whose task itself fails (it threw, or the pool dropped it) is Internal
// "calibrate_tactile: {what} task: {failure}"; the job's own error comes back unchanged.
template <class T>
asio::awaitable<Result<T>> run_job(std::string_view what, std::function<Result<T>()> job) {
  auto handle = rt::spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  if (!joined) {
    co_return std::unexpected(
        SdkError::internal(fmt::format("calibrate_tactile: {} task: {}", what, joined.error().to_string())));
  }
  co_return std::move(*joined);
}

// Asks the caller on the blocking pool. Without a hook the answer is Continue at once. A cancelled run keeps a
// prompt that has not started from being asked, waits for one in progress to return (a blocking call cannot be
// interrupted) and counts the answer as Abort, as it does a hook that threw.
asio::awaitable<PromptDecision> ask(PromptHook hook, rt::CancellationToken cancel, ExecutorPrompt prompt) {
  if (!hook) co_return PromptDecision::Continue;
  auto handle = rt::spawn_blocking([hook, prompt = std::move(prompt)] { return (*hook)(prompt); });
  auto raced = co_await rt::select_random(cancel.on_cancelled(), handle.on_join());
  if (raced.index() == 0) {
    handle.abort();
    auto answered = co_await handle.join();
    (void)answered;
    co_return PromptDecision::Abort;
  }
  auto& joined = std::get<1>(raced);
  if (!joined) {
    log::warn(kCalibrateTactileTarget, "calibrate_tactile: prompt callback task failed: {}",
              joined.error().to_string());
    co_return PromptDecision::Abort;
  }
  co_return *joined;
}

// The feedback hook for the blocking threads: a copy, so a job that outlives an aborted run still has one.
void emit(const FeedbackHook& hook, ExecutorFeedback event) {
  if (hook) (*hook)(std::move(event));
}

nlohmann::ordered_json f32_or_null(float value) {
  if (auto v = json_f32(value)) return *v;
  return nullptr;
}

struct RunSummary {
  std::map<std::string, std::uint32_t> frames_per_pose;
  TrainedModel trained;
  bool installed = false;
  fs::path model_dir;
  std::optional<std::uint64_t> verified_alive_taxels;
};

std::string result_json(const RunSummary& s) {
  nlohmann::ordered_json j;
  j["poses_collected"] = s.frames_per_pose.size();
  nlohmann::ordered_json per_pose = nlohmann::ordered_json::object();
  for (const auto& [pose, frames] : s.frames_per_pose) per_pose[pose] = frames;
  j["frames_per_pose"] = std::move(per_pose);
  j["epochs"] = s.trained.output.epochs;
  j["best_val_loss"] = f32_or_null(s.trained.output.best_val);
  j["alive_taxels"] = s.trained.output.alive_taxels;
  j["dead_pct"] = f32_or_null(s.trained.output.dead_pct);
  j["installed"] = s.installed;
  j["model_dir"] = s.model_dir.string();
  j["verified_alive_taxels"] = s.verified_alive_taxels ? nlohmann::ordered_json(*s.verified_alive_taxels) : nullptr;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ExecuteRun calibrate_tactile_run_with(ExecutorContext ctx, std::shared_ptr<TactileJobs> jobs) {
  // ---- Options: the first refused one ends the run before anything else happens.
  const auto read = read_tactile_options(ctx.params);
  if (!read) co_return std::unexpected(read.error());
  const TactileOptions options = *read;

  // ---- Start: the lock, the user the data goes to, the run directory.
  auto guard = acquire_tactile_calibration_lock(ctx.device);
  if (!guard) co_return std::unexpected(guard.error());
  const Device device = ctx.device;
  const SdkParamStorePtr store = device.param_store();
  const std::string serial = device.client_device()->serial_number();
  const auto captured = store->user();
  if (!captured) co_return std::unexpected(captured.error());
  const std::string user_id = *captured;
  const auto data_dir = tactile_calibration_data_dir(user_id, serial);
  if (!data_dir) co_return std::unexpected(data_dir.error());
  const RunDirNames dirs = run_dir_names(run_stamp_ms());
  const FeedbackHook feedback = ctx.feedback;
  const rt::CancellationToken cancel = ctx.cancel;

  // ---- Pose loop: each pose asked for, recorded, reviewed; Redo records the same pose again.
  RunSummary summary;
  std::uint32_t index = 0;
  while (index < kTactileStepTotal) {
    const std::string pose(kTactilePoses[index]);
    if (auto same = ensure_same_sdk_user(user_id, *store); !same) co_return std::unexpected(same.error());
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled());

    auto ready_ask = ask(ctx.prompt, cancel, {"pose_ready", pose_ready_payload(index, pose, options.seconds_per_pose)});
    const PromptDecision ready = co_await std::move(ready_ask);
    if (ready == PromptDecision::Abort) co_return std::unexpected(aborted());

    emit(feedback, collect_started_event(index, options.seconds_per_pose));
    CollectJob job{.user_id = user_id,
                   .device = device,
                   .step = index + 1,
                   .pose = pose,
                   .seconds = options.seconds_per_pose,
                   .run_dir = dirs.staging,
                   .step_index = index,
                   .step_total = kTactileStepTotal,
                   .progress =
                       [feedback, index, target = options.seconds_per_pose](float elapsed, std::uint32_t frames) {
                         emit(feedback, collect_progress_event(index, elapsed, target, frames));
                       },
                   .cancel = cancel};
    auto collecting = run_job<TactileCollectOutcome>("collect", [jobs, job] { return jobs->collect(job); });
    const auto outcome = co_await std::move(collecting);
    if (!outcome) co_return std::unexpected(cancel.is_cancelled() ? cancelled() : outcome.error());

    const auto warnings = pose_quality_warnings(*outcome);
    if (warnings.empty()) {
      emit(feedback, pose_ok_event(index, outcome->paired_frames));
    } else {
      log::warn(kCalibrateTactileTarget, "calibrate_tactile: pose {} quality warnings: {}", pose,
                fmt::join(warnings, "; "));
    }
    auto review_ask =
        ask(ctx.prompt, cancel, {"pose_review", pose_review_payload(index, pose, outcome->paired_frames, warnings)});
    const PromptDecision review = co_await std::move(review_ask);
    if (review == PromptDecision::Abort) co_return std::unexpected(aborted());
    if (review == PromptDecision::Continue) {
      summary.frames_per_pose[pose] = outcome->paired_frames;
      ++index;
    }
  }

  // ---- Data-set check.
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
  emit(feedback, state_event("check"));
  if (auto same = ensure_same_sdk_user(user_id, *store); !same) co_return std::unexpected(same.error());
  auto checking = run_job<std::vector<std::string>>(
      "check", [jobs, user_id, serial, run = dirs.staging] { return jobs->check_dataset(user_id, serial, run); });
  const auto issues = co_await std::move(checking);
  if (!issues) co_return std::unexpected(issues.error());
  if (!issues->empty()) {
    co_return std::unexpected(
        SdkError::internal(fmt::format("calibrate_tactile: dataset check failed: {}", fmt::join(*issues, "; "))));
  }

  // ---- Training.
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
  emit(feedback, train_started_event(options.epochs));
  if (auto same = ensure_same_sdk_user(user_id, *store); !same) co_return std::unexpected(same.error());
  TrainJob train{
      .user_id = user_id,
      .serial = serial,
      .run_dir = dirs.staging,
      .epochs = options.epochs,
      .progress =
          [feedback](const tc::TrainEpoch& e) { emit(feedback, train_epoch_event(e.epoch, e.max_epoch, e.best_val)); },
      .cancelled = [cancel] { return cancel.is_cancelled(); }};
  auto training = run_job<TrainedModel>("train", [jobs, train] { return jobs->train(train); });
  auto trained = co_await std::move(training);
  if (!trained) co_return std::unexpected(cancel.is_cancelled() ? cancelled() : trained.error());
  summary.trained = std::move(*trained);
  summary.installed = options.install;
  summary.model_dir = *data_dir / dirs.final / "trained_model";

  if (options.install) {
    // ---- Verification. A model without a finite validation loss must never replace the user's model.
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
    if (!std::isfinite(summary.trained.output.best_val)) {
      co_return std::unexpected(
          SdkError::internal("calibrate_tactile: training produced a non-finite validation loss"));
    }
    emit(feedback, state_event("verify"));
    auto verifying =
        run_job<tc::ContactModelSummary>("verify", [jobs, dir = summary.trained.dir] { return jobs->verify(dir); });
    const auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected(verified.error());
    if (!verified->loaded || !verified->threshold_ok) {
      co_return std::unexpected(SdkError::internal(
          fmt::format("calibrate_tactile: trained model failed validation (loaded={}, threshold_ok={})",
                      verified->loaded, verified->threshold_ok)));
    }
    summary.verified_alive_taxels = verified->alive_taxels;

    // ---- Installation, then the sensitivity.
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
    if (auto same = ensure_same_sdk_user(user_id, *store); !same) co_return std::unexpected(same.error());
    emit(feedback, state_event("install"));
    auto promoting = run_job<fs::path>("promote", [jobs, user_id, serial, store, dir = summary.trained.dir]()
                                                      -> Result<fs::path> {
      // One install into a user at a time, a bundle's import included.
      auto lock = acquire_user_import_lock(user_id, user_display_name(user_id));
      if (!lock) return std::unexpected(lock.error());
      return jobs->promote(user_id, serial, *store, dir);
    });
    const auto installed = co_await std::move(promoting);
    if (!installed) co_return std::unexpected(installed.error());
    summary.model_dir = *installed;
    if (options.sensitivity) {
      if (auto set = store->set(kSensitivityKey, ParamValue(*options.sensitivity)); !set)
        co_return std::unexpected(set.error());
      if (auto flushed = store->flush_current_user(); !flushed) co_return std::unexpected(flushed.error());
    }
  }

  // ---- Finalisation: only a finished run takes the final name.
  if (auto renamed = finalize_run_dir(*data_dir, dirs); !renamed) {
    co_return std::unexpected(
        SdkError::internal(fmt::format("calibrate_tactile: finalize run dir: {}", renamed.error())));
  }
  emit(feedback, state_event("done"));
  co_return ExecuteResponse::completed(std::string(kCalibrateTactileOperation), result_json(summary));
}

ExecuteRun calibrate_tactile_run(ExecutorContext ctx) {
  return calibrate_tactile_run_with(std::move(ctx), glove_tactile_jobs());
}

}  // namespace zarn::sdk::calibrate_tactile
