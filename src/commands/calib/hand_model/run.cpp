/*
 * Runs the calibrate operation as a task of its own and waits in one loop for its end, Ctrl+C, the
 * time limit or a feedback event. The executor's callback puts events into a channel, and Flow
 * takes them out and renders them. Ctrl+C and the time limit cancel the run and go on to
 * grace_wait, while a failed output abandons it at once. Each of these paths yields a RunEnd,
 * whose outcome closes the renderer before the result is returned.
 */
#include "commands/calib/hand_model/run.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <ranges>

#include "commands/calib/hand_model/render.hpp"
#include "commands/calib/hand_model/summary.hpp"
#include "console/lines.hpp"
#include "zarn/runtime/log_demotion.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/optional_branch.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/execute/registry.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using Events = rt::mpsc::Receiver<sdk::ExecutorFeedback>;
using Run = rt::JoinHandle<sdk::ExecuteResult>;
using Joined = Run::value_type;

// The calibrate executor's diagnostic records.
constexpr std::string_view kCalibrateTarget = "zarn_sdk::execute::executors::calibrate";

// Far enough for any time limit a person gives, near enough for the clock's arithmetic.
constexpr std::uint64_t kLongestTimeoutS = 100ull * 365 * 24 * 3600;

sdk::ExecuteBuilder calibrate_request(const RunRequest& in, rt::mpsc::Sender<sdk::ExecutorFeedback> tx) {
  auto request = sdk::execute_builder_new(in.device, "calibrate").with_bool("include_quality_metrics", true);
  const auto row = sdk::executor_spec_for_operation("calibrate");
  // The parameter is sent only when the registry's entry for the operation lists it; without an
  // entry it is left out.
  if (row && std::ranges::find(row->params, "recording_source") != row->params.end()) {
    request.with_string("recording_source", "zarn_cli");
  }
  // The callback takes the sender with it, so no sender stays behind here to hold the channel
  // open. The channel is unbounded, so the executor does not wait for the rendering.
  request.on_feedback([tx = std::move(tx)](sdk::ExecutorFeedback e) { (void)tx.try_send(std::move(e)); });
  return request;
}

// Both the kind and the code must match; other errors are real failures and are reported as such,
// even after a cancel.
bool is_executor_cancel(const sdk::ExecuteResult& r) {
  return !r && r.error().kind == sdk::SdkError::Kind::ExecuteError && r.error().code == sdk::kExecutorCancelled;
}

// Failure has two levels: the task itself did not deliver a result, or it did and decoding rejects
// it. An error the operation returned is inside *joined and so is left to the decoder.
HandModelOutcome outcome_of(const Joined& joined) {
  if (!joined) {
    return HandModelOutcome::failed({.kind = HandModelErrorKind::Execution, .message = joined.error().to_string()});
  }
  auto decoded = decode_calibrate_result(*joined);
  if (!decoded) return HandModelOutcome::failed(std::move(decoded.error()));
  return {.kind = HandModelOutcome::Kind::Success, .message = {}, .error_kind = {}, .result = std::move(*decoded)};
}

RunEnd ended(const Joined& joined) {
  // Judged from the response alone, not from the decoding: a completed run whose result cannot be
  // decoded gives a failed outcome with model_stored still true.
  const bool completed = joined && *joined && (*joined)->kind == sdk::ExecuteResponse::Kind::Completed;
  return RunEnd{outcome_of(joined), false, completed};
}

// Keeps references to the request and the renderer, so both must outlive the wait.
class Flow {
 public:
  Flow(const RunRequest& in, HandModelRenderer& renderer, Events events)
      : in_(in), renderer_(renderer), events_(std::move(events)) {}

  asio::awaitable<RunEnd> wait(sdk::ExecuteBuilder request) {
    // Taken before the request is moved into the task, since the request is gone from here
    // afterwards.
    cancel_ = request.cancel_token();
    // Without a listener the run goes on: the press branch is then left empty, and the time limit
    // still applies.
    std::optional<rt::CtrlCListener> ctrl_c;
    if (auto listener = rt::CtrlC::listen()) {
      ctrl_c = std::move(*listener);
    } else {
      console::print_warning("cannot listen for Ctrl+C: " + listener.error().message());
    }
    Run run = rt::spawn(sdk::execute_into_future(std::move(request)));
    // Set once before the loop, so events do not extend it. The cap is 3,153,600,000 seconds; a
    // larger timeout_s is cut to that.
    const auto deadline =
        rt::deadline_after(std::chrono::seconds(std::min(in_.timeout_s, kLongestTimeoutS)));
    for (;;) {
      rt::OptionalBranch<rt::SignalListener::PressBranch> press{ctrl_c ? std::optional(ctrl_c->on_press()) : std::nullopt};
      // Earlier branches win when several are ready, and the case numbers follow their order. A
      // run that has ended therefore beats a simultaneous Ctrl+C or time-out, and a stream of
      // events cannot keep either of those from being noticed.
      auto select = rt::select_biased(run.on_join(), std::move(press), rt::on_deadline(deadline), event_branch());
      auto won = co_await std::move(select);
      switch (won.index()) {
        case 0:
          // The run's own end: whatever it still said is shown before its outcome, which stands even when
          // that output fails (there is nothing left to stop).
          (void)drain();
          co_return ended(std::get<0>(won));
        case 1: {
          cancel_.cancel();
          // The outcome passed in is only a proposal: grace_wait keeps it if the run acknowledges
          // the cancel or does not end in time.
          auto grace = grace_wait(run, HandModelOutcome::of(HandModelOutcome::Kind::Cancelled));
          co_return co_await std::move(grace);
        }
        case 2: {
          // The executor reports the cancel this causes as the wearer's: here it is the time-out said below.
          const rt::log::Demotion expected_cancel({std::string(kCalibrateTarget)}, rt::log::Level::Debug);
          // The demotion is in place before the cancel and lives until the grace wait is over, so
          // it covers the messages in between.
          cancel_.cancel();
          auto grace = grace_wait(run, HandModelOutcome::failed({.kind = HandModelErrorKind::Timeout,
                                                                 .message = "hand model calibration timed out after " +
                                                                            std::to_string(in_.timeout_s) +
                                                                            " seconds"}));
          co_return co_await std::move(grace);
        }
        default: {
          auto& event = std::get<3>(won);
          if (!event) {
            // A closed channel would be ready on each turn and spin the loop. With its branch off,
            // the loop still waits for the run's end.
            events_open_ = false;
            continue;
          }
          if (auto shown = render(*event); !shown) {
            // The operator can no longer see what the glove asks: stop at once.
            cancel_.cancel();
            // There is no grace wait here, so the end is not seen: still_running is true and
            // model_stored stays false.
            run.abort();
            co_return RunEnd{output_failure(shown.error()), true, false};
          }
        }
      }
    }
  }

 private:
  rt::OptionalBranch<Events::RecvBranch> event_branch() const {
    return {events_open_ ? std::optional(events_.on_recv()) : std::nullopt};
  }

  std::expected<void, Error> render(const sdk::ExecutorFeedback& event) {
    return render_hand_model_event(renderer_, in_.device_identity, in_.user_identity, event);
  }

  // Renders what is queued; the first failure ends it.
  std::expected<void, Error> drain() {
    // Takes only what is already queued and does not wait for more, so it cannot delay the end.
    while (auto event = events_.try_recv()) {
      if (auto shown = render(*event); !shown) return std::unexpected(std::move(shown.error()));
    }
    return {};
  }

  static HandModelOutcome output_failure(const Error& e) {
    return HandModelOutcome::failed(
        {.kind = HandModelErrorKind::Output, .message = "hand model progress rendering failed: " + e.alternate()});
  }

  // After a cancel: the run's own end within the wait decides, except that its acknowledgement of the cancel keeps
  // what caused it; a run still going after the wait is left running.
  asio::awaitable<RunEnd> grace_wait(Run& run, HandModelOutcome chosen) {
    // One deadline for the whole wait; events that arrive do not renew it.
    const auto until = rt::deadline_after(kGraceWait);
    // Cleared by the first failed output. Events are still taken from the channel after that, but
    // no longer shown, and the wait goes on.
    bool rendering = true;
    for (;;) {
      auto select = rt::select_biased(run.on_join(), rt::on_deadline(until), event_branch());
      auto won = co_await std::move(select);
      if (won.index() == 0) {
        if (rendering) (void)drain();
        const Joined& joined = std::get<0>(won);
        // After a time-out, an acknowledged cancel thus still reads as the time-out. A run that
        // completed before it noticed the cancel is reported as the success it was.
        if (joined && is_executor_cancel(*joined)) co_return RunEnd{std::move(chosen), false, false};
        co_return ended(joined);
      }
      if (won.index() == 1) {
        if (rendering) (void)drain();
        co_return RunEnd{std::move(chosen), true, false};
      }
      auto& event = std::get<2>(won);
      if (!event) events_open_ = false;
      else if (rendering && !render(*event)) rendering = false;
    }
  }

  const RunRequest& in_;
  HandModelRenderer& renderer_;
  Events events_;
  bool events_open_ = true;
  rt::CancellationToken cancel_;
};

// The channel, the request and the Flow live in this coroutine's frame, so they last until the
// wait is over.
asio::awaitable<RunEnd> run_flow(const RunRequest& in, HandModelRenderer& renderer) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<sdk::ExecutorFeedback>();
  auto request = calibrate_request(in, std::move(tx));
  Flow flow(in, renderer, std::move(rx));
  auto waited = flow.wait(std::move(request));
  co_return co_await std::move(waited);
}

}  // namespace

RunEnd run_hand_model_calibration(RunRequest request) {
  HandModelRenderer renderer = hand_model_renderer_new(request.mode, request.interactive, request.side);
  auto flow = run_flow(request, renderer);
  // Uses the runtime the caller is already in, or makes one for this call. The flow refers to
  // request and renderer, which is sound because block_on returns only after the flow has ended.
  RunEnd end = rt::Runtime::current() ? rt::Runtime::current()->block_on(std::move(flow))
                                      : (*rt::Runtime::multi_thread())->block_on(std::move(flow));
  finish_hand_model_renderer(renderer, end.outcome);
  return end;
}

}  // namespace zarn::cli::calib::hand_model
