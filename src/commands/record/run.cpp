// `record teleop` after the attach: start-up, the readiness wait, the loop (loop.cpp), the finish and the
// report, and the three ways a start-up can fail.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "commands/record/run.hpp"

#include <set>

#include "console/lines.hpp"
#include "console/step_spinner.hpp"
#include "console/terminal.hpp"
#include "infra/process_exit.hpp"
#include "report/emit.hpp"
#include "report/recording.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::record {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ExitCode kForcedExit = 130;
constexpr std::string_view kFinalizing = "Finalizing MCAP · Ctrl+C again to force quit (leaves a partial recording)";

std::string run_joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

std::optional<std::string> user_name() {
  auto user = sdk::current_user();
  if (!user) return std::nullopt;
  return user->display_name;
}

// Earlier runs whose process died are repaired before a new one starts.
void recover_earlier_runs() {
  const RecoveryPass pass = recover_unfinished_runs();
  for (const auto& r : pass.recovered) {
    console::write_stderr("recovered earlier recording " + r.run_id + ": " + std::to_string(r.frames) + " frames\n");
  }
  for (const auto& p : pass.problems) console::print_warning(p);
}

std::string forced_warning(const RecordingRun& run) {
  return "forced exit before the MCAP was finalized; the recording at " + recording_file_path(run).string() +
         " is partial";
}

// A forced exit leaves the stop task behind: the front end ends the process without waiting for it.
CommandResult forced_exit() {
  infra::set_exit_without_waiting();
  return kForcedExit;
}

std::chrono::steady_clock::duration progress_period(const RecordSession& s) {
  if (s.progress_period) return *s.progress_period;
  if (console::is_interactive(s.mode)) return std::chrono::milliseconds(200);
  return std::chrono::seconds(30);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Started {
  std::shared_ptr<recording::RecordingHandle> handle;
  std::optional<std::string> note;  // shown once the recording has started
};

// The recorder, again without the optional channels when the first start fails. The failure holds the command's
// message and the run's failure texts.
std::expected<Started, recording::StartFailure> start_with_retry(RecordSession& s, RecordingRun& run, TeleopPlan& plan,
                                                                 const std::map<std::string, sdk::Device>& devices) {
  const auto capture = recording_file_path(run);
  auto first = recording::start_recorder(capture, plan.config, devices, s.hooks);
  if (first) return Started{std::make_shared<recording::RecordingHandle>(std::move(*first)), std::nullopt};
  const std::vector<std::string> optional = optional_paths(plan);
  if (optional.empty()) {
    const std::string text = "failed to start recording: " + first.error().to_string();
    return std::unexpected(recording::StartFailure{text, {text}});
  }
  const std::string names = run_joined(optional, ", ");
  std::string first_failure = "failed to start recording with " + names + ": " + first.error().to_string();
  auto rebuilt = build_teleop_channel_plan(s.manager, s.pair, true);
  if (!rebuilt) return std::unexpected(recording::compose_start_failure(first_failure, names, rebuilt.error().alternate()));
  auto second = recording::start_recorder(capture, rebuilt->config, devices, s.hooks);
  if (!second) {
    return std::unexpected(recording::compose_start_failure(first_failure, names, second.error().to_string()));
  }
  rebuilt->warnings.push_back(names + " could not be recorded: " + first.error().to_string());
  run.manifest.channels = rebuilt->channels;
  plan = std::move(*rebuilt);
  return Started{std::make_shared<recording::RecordingHandle>(std::move(*second)), unavailable_channels_warning(optional)};
}

// Ctrl+C or SIGTERM before every required channel delivered.
asio::awaitable<CommandResult> interrupted_startup(RecordingRun& run, std::shared_ptr<recording::RecordingHandle> h) {
  std::vector<std::string> failures{"recording stopped during startup"};
  const FinishResult result = co_await stop_recorder_or_force(std::move(h));
  const RecordingOutcome o = classify_recording_outcome(result, StopReason::User, true, failures);
  if (auto ok = finish_recording_run(run, o.status, o.stop_reason, artifact_state(o), o.summary, failures); !ok) {
    co_return std::unexpected(Error::caused_by("failed to update recording manifest " + run.manifest_path().string(),
                                               ok.error()));
  }
  if (o.forced_exit) {
    console::print_warning(forced_warning(run));
    co_return forced_exit();
  }
  co_return std::unexpected(Error(run_joined(failures, "; ")));
}

// The required channels did not all deliver, or the recorder went away first.
asio::awaitable<CommandResult> readiness_failed(RecordingRun& run, const TeleopPlan& plan, Error error,
                                                std::shared_ptr<recording::RecordingHandle> h) {
  std::vector<std::string> failures = plan.warnings;
  failures.push_back(error.alternate());
  const FinishResult result = co_await stop_recorder_or_force(std::move(h));
  const RecordingOutcome o = classify_recording_outcome(result, StopReason::StartupFailed, true, failures);
  if (auto ok = finish_recording_run(run, RecordingStatus::Failed, StopReason::StartupFailed, artifact_state(o),
                                     o.summary, failures);
      !ok) {
    co_return std::unexpected(Error("failed to update recording manifest " + run.manifest_path().string() +
                                    " after startup failure: " + error.alternate()));
  }
  if (o.forced_exit) {
    console::print_warning(error.alternate());
    co_return forced_exit();
  }
  co_return std::unexpected(std::move(error));
}

struct Finish {
  StopReason reason = StopReason::Aborted;
  std::optional<Error> failure;
  std::vector<std::string> stalled_required;
  bool any_dropped = false;
  std::set<std::string> seen_topics;
  Clock::time_point since;
};

// From the stop cause to the report and the exit code.
asio::awaitable<CommandResult> finalize(RecordSession& s, RecordingRun& run, const TeleopPlan& plan, Finish f,
                                        std::shared_ptr<recording::RecordingHandle> h) {
  const auto capture = recording_file_path(run);
  const double elapsed_s = seconds_since(f.since);
  clear_progress_line(s.mode, s.io);
  console::StepSpinner finalizing(s.mode, kFinalizing);
  const FinishResult result = co_await stop_recorder_or_force(std::move(h));
  finalizing.abandon();
  const bool forced = std::holds_alternative<ForcedExit>(result);
  if (forced) console::print_warning(forced_warning(run));

  std::vector<std::string> warnings = plan.warnings;
  if (f.failure) warnings.push_back("recording aborted: " + f.failure->alternate());
  for (const auto& t : f.stalled_required) warnings.push_back("required channel " + t + " stopped producing data");
  if (!f.failure) {
    for (const auto& c : plan.channels) {
      if (!c.required && !f.seen_topics.contains(c.name)) {
        warnings.push_back("optional channel " + c.name + " never produced data");
      }
    }
  }
  if (f.any_dropped) warnings.push_back("one or more channels were interrupted while teleoperation was running");
  const bool partial = f.reason == StopReason::ChannelFailed || f.reason == StopReason::Aborted || f.any_dropped ||
                       !warnings.empty();
  const RecordingOutcome o = classify_recording_outcome(result, f.reason, partial, warnings);
  if (auto ok = finish_recording_run(run, o.status, o.stop_reason, artifact_state(o), o.summary, warnings); !ok) {
    co_return std::unexpected(std::move(ok.error()).context("the recording data was kept at " + capture.string()));
  }
  const report::RecordingReport report{
      .status = std::string(to_string(o.status)),
      .duration_s = o.summary ? o.summary->duration_s : elapsed_s,
      .size_bytes = o.summary ? o.summary->size_bytes : recording_file_size(capture),
      .output_path = capture.string(),
      .warnings = warnings};
  if (forced) {
    (void)report::emit(s.mode, report);
    co_return forced_exit();
  }
  if (f.failure) {
    (void)report::emit(s.mode, report);
    co_return std::unexpected(std::move(*f.failure).context("recording stopped early and was finalized as " +
                                                            report.status + "; data kept at " + capture.string()));
  }
  if (auto ok = report::emit(s.mode, report); !ok) co_return std::unexpected(ok.error());
  co_return static_cast<ExitCode>(o.status == RecordingStatus::Completed ? 0 : 1);
}

asio::awaitable<CommandResult> run_record(RecordSession& s) {
  auto planned = build_teleop_channel_plan(s.manager, s.pair, false);
  if (!planned) co_return std::unexpected(planned.error());
  TeleopPlan plan = std::move(*planned);
  for (const auto& w : plan.warnings) console::print_warning(w);
  std::vector<ManifestDevice> devices{describe_manifest_device(s.pair.glove), describe_manifest_device(s.pair.hand)};
  recover_earlier_runs();
  auto created = create_recording_run(plan.preset, std::move(devices), plan.channels, user_name());
  if (!created) co_return std::unexpected(created.error());
  RecordingRun run = std::move(*created);
  const std::string glove_sn = s.pair.glove.client_device()->serial_number();
  const std::string hand_sn = s.pair.hand.client_device()->serial_number();
  const std::map<std::string, sdk::Device> device_map{{glove_sn, s.pair.glove}, {hand_sn, s.pair.hand}};

  console::StepSpinner starting(s.mode, "Starting MCAP recording");
  auto started = start_with_retry(s, run, plan, device_map);
  if (!started) {
    starting.abandon();
    (void)finish_recording_run(run, RecordingStatus::Failed, StopReason::StartupFailed, ArtifactState::Unfinalized,
                               std::nullopt, started.error().failures);
    co_return std::unexpected(Error(started.error().message));
  }
  auto handle = started->handle;
  const std::vector<std::string> required = required_topics(plan);
  StopSignals signals = StopSignals::listen();
  Readiness ready = co_await await_recording_ready(handle->quality(), required, signals);
  if (std::holds_alternative<Interrupted>(ready)) {
    starting.abandon();
    co_return co_await interrupted_startup(run, std::move(handle));
  }
  if (auto* failed = std::get_if<Error>(&ready)) {
    starting.abandon();
    co_return co_await readiness_failed(run, plan, std::move(*failed), std::move(handle));
  }

  const Clock::time_point ready_at = Clock::now();
  Finish f{.reason = StopReason::Aborted, .failure = {}, .stalled_required = {}, .any_dropped = false,
           .seen_topics = {}, .since = ready_at};
  if (auto ok = mark_recording_started(run); !ok) {
    starting.abandon();
    f.failure = ok.error();
    co_return co_await finalize(s, run, plan, std::move(f), std::move(handle));
  }
  starting.finish("Recording started");
  if (started->note) console::print_warning(*started->note);
  if (auto ok = announce_recording_started(s.mode, s.io); !ok) {
    f.failure = ok.error();
    co_return co_await finalize(s, run, plan, std::move(f), std::move(handle));
  }

  const LoopInputs in{.mode = s.mode, .run_id = run.manifest.run_id, .capture = recording_file_path(run),
                      .glove_sn = glove_sn, .hand_sn = hand_sn, .required = required,
                      .progress_period = progress_period(s), .started = ready_at, .io = s.io};
  LoopEnd end = co_await run_recording_loop(in, s.manager, *handle, signals);
  f.reason = end.reason;
  f.stalled_required = std::move(end.stalled_required);
  if (end.failure) {
    f.failure = std::move(end.failure);
  } else {
    track_quality_snapshot(end.tracker, handle->quality().borrow(), Clock::now());
    f.any_dropped = end.tracker.any_dropped;
    f.seen_topics = end.tracker.seen_topics;
    f.since = end.set_up;
  }
  co_return co_await finalize(s, run, plan, std::move(f), std::move(handle));
}

}  // namespace

CommandResult run_record_flow(RecordSession& session) {
  auto flow = run_record(session);
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(std::move(flow));
  return (*rt::Runtime::multi_thread())->block_on(std::move(flow));
}

}  // namespace zarn::cli::record
