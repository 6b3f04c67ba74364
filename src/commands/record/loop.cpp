// The recording loop: each pass waits for the first of seven sources, in an order drawn afresh every pass so that
// none starves the others, and either carries on or names the stop cause.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "commands/record/run.hpp"
#include "console/lines.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::cli::record {
namespace {

using Clock = std::chrono::steady_clock;

std::string loop_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// What one pass decided: nothing, or the stop.
using Pass = std::optional<StopReason>;

struct Loop {
  const LoopInputs& in;
  LoopEnd& end;

  Pass fail(Error e) {
    end.failure = std::move(e);
    return StopReason::Aborted;
  }
  Pass show(const std::vector<ChannelNotice>& notices) {
    if (notices.empty()) return std::nullopt;
    if (auto ok = report_channel_notices(in.mode, in.run_id, notices, in.io); !ok) return fail(ok.error());
    return std::nullopt;
  }
  Pass teleoperation_ended(const std::optional<std::string>& sn) {
    forget_pending_stalls(end.tracker);
    if (auto ok = announce_teleoperation_ended(in.mode, in.run_id, sn, in.io); !ok) return fail(ok.error());
    return StopReason::TeleopEnded;
  }
  Pass signalled() {
    if (auto failed = show(flush_stalls(end.tracker))) return failed;
    return StopReason::User;
  }
  Pass stall_check() {
    const auto dropped = confirm_stalls(end.tracker, Clock::now());
    if (auto failed = show(dropped)) return failed;
    auto required = required_dropped_topics(end.tracker, dropped);
    if (required.empty()) return std::nullopt;
    clear_progress_line(in.mode, in.io);
    console::print_warning("required channel " + loop_joined(required) +
                           " is no longer producing data; stopping recording");
    end.stalled_required = std::move(required);
    return StopReason::ChannelFailed;
  }
};

}  // namespace

asio::awaitable<LoopEnd> run_recording_loop(const LoopInputs& in, sdk::SdkManager& manager,
                                            recording::RecordingHandle& handle, StopSignals& signals) {
  LoopEnd end;
  auto events = manager.subscribe_manager_events();
  auto progress = handle.progress();
  auto quality = handle.quality();
  rt::Interval stall_tick(std::chrono::seconds(1));
  rt::Interval progress_tick(std::chrono::duration_cast<rt::Duration>(in.progress_period));
  end.set_up = Clock::now();
  Clock::time_point last_progress = end.set_up;
  end.tracker = new_channel_activity_tracker(in.required);
  track_quality_snapshot(end.tracker, quality.borrow_and_update(), Clock::now());
  (void)progress.borrow_and_update();
  Loop loop{in, end};

  for (;;) {
    auto won = co_await rt::select_random(signals.on_ctrl_c(), signals.on_term(), progress.on_changed(),
                                          quality.on_changed(), events.on_recv(), stall_tick.on_tick(),
                                          progress_tick.on_tick());
    Pass pass;
    switch (won.index()) {
      case 0:
      case 1:
        pass = loop.signalled();
        break;
      case 2:
        if (!std::get<2>(won)) {
          pass = StopReason::ChannelFailed;
        } else if (auto storage = progress.borrow().storage_error) {
          // The disk is full: the file is finished with what it holds.
          clear_progress_line(in.mode, in.io);
          announce_storage_error(in.mode, *storage, in.io);
          pass = StopReason::Aborted;
        }
        break;
      case 3:
        if (!std::get<3>(won)) {
          pass = StopReason::ChannelFailed;
        } else {
          pass = loop.show(collect_status_notices(end.tracker, quality.borrow(), Clock::now()));
        }
        break;
      case 4: {
        auto& event = std::get<4>(won);
        if (event) {
          if (event->kind == client::ConnectionEvent::Kind::Disconnected &&
              (event->serial_number == in.glove_sn || event->serial_number == in.hand_sn)) {
            pass = loop.teleoperation_ended(event->serial_number);
          }
        } else if (event.error().is_closed()) {
          pass = loop.teleoperation_ended(std::nullopt);
        }
        break;
      }
      case 5:
        pass = loop.stall_check();
        break;
      case 6:
        if (Clock::now() - last_progress >= in.progress_period) {
          const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - in.started);
          auto ok = render_recording_progress(in.mode, elapsed, recording_file_size(in.capture),
                                              progress.borrow().frames_dropped, in.io);
          if (!ok) pass = loop.fail(ok.error());
          last_progress = Clock::now();
        }
        break;
    }
    if (pass) {
      end.reason = *pass;
      co_return end;
    }
  }
}

}  // namespace zarn::cli::record
