#include "commands/sub/loop.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "commands/sub/drain.hpp"
#include "console/lines.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::cli::sub {

namespace {

// Straight to the descriptor: every line is flushed at once anyway, and at 1 kHz stdio's buffer and lock cost as
// much as the write's own call. Only the loop writes to standard output while it runs (console() flushes stdio's
// buffer first).
bool write_stdout(std::string_view t) { return console::write_all(STDOUT_FILENO, t); }

// Whether standard output takes a line now: a pipe with room, a terminal, a file.
bool stdout_ready() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) != 0;
}

// A regular file takes every line at once: asking first would cost a system call per frame.
bool stdout_never_waits() {
  struct stat st{};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// What the loop hears besides frames, all through one channel: a wait for the next frame then races two sources,
// not three, and at 1 kHz each source a wait arms and disarms is a good part of what a frame costs.
enum class LoopEvent : char { Interrupted, Tick };

// Ctrl+C, told to the loop. A listener of its own: the caller's may go as soon as the loop is done.
asio::awaitable<void> forward_press(rt::CtrlCListener ctrl_c, rt::mpsc::Sender<LoopEvent> tx) {
  (void)co_await ctrl_c.pressed();
  (void)co_await tx.send(LoopEvent::Interrupted);  // waits for room behind a tick; fails once the loop is gone
}

// The quiet watch's clock: a tick every `every` until the loop drops its receiver. A deadline of the loop's own
// would be a timer armed and cancelled for every frame. A tick that finds the last one still unread is dropped.
asio::awaitable<void> tick(rt::mpsc::Sender<LoopEvent> tx, std::chrono::milliseconds every) {
  for (;;) {
    co_await rt::sleep(every);
    auto sent = tx.try_send(LoopEvent::Tick);
    if (!sent && sent.error().kind == rt::mpsc::TrySendErrorKind::Closed) co_return;
  }
}

}  // namespace

LoopSinks LoopSinks::console(bool shared_thread) {
  std::fflush(stdout);
  const bool never_waits = stdout_never_waits();
  const bool ask = shared_thread && !never_waits;
  return {.out =
              [ask](std::string_view t) {
                if (!ask || stdout_ready()) return write_stdout(t);
                auto written = rt::block_in_place([t] { return write_stdout(t); });
                return written ? *written : write_stdout(t);
              },
          .err = [](std::string_view t) { console::write_stderr(t); },
          .warn = [](std::string_view t) { console::print_warning(t); },
          .try_out = [never_waits](std::string_view t) -> std::optional<bool> {
            if (!never_waits && !stdout_ready()) return std::nullopt;
            return write_stdout(t);
          }};
}

Error stream_ended_error(std::uint64_t received, std::optional<std::uint64_t> limit, std::string_view error) {
  std::string count = std::to_string(received);
  if (limit) count += "/" + std::to_string(*limit);
  return Error("stream ended after " + count + " frames: " + std::string(error));
}

asio::awaitable<LoopEnd> sub_print_loop(FrameSource& source, std::optional<rt::CtrlCListener>& ctrl_c,
                                        LoopOptions options, LoopSinks sinks) {
  FramePrinter printer(options, sinks);
  // The notice is for a stream that flowed and stopped (a slow topic's first frame may take its time); without
  // one the deadline branch is one that never comes in a run.
  const auto quiet = options.quiet_notice.value_or(std::chrono::milliseconds(0));
  // Room for a tick and the press behind it. The loop keeps a sender: the channel never ends while it reads.
  auto [event_tx, events] = rt::mpsc::channel<LoopEvent>(2);
  std::optional<rt::JoinHandle<void>> press;
  if (ctrl_c) press = rt::spawn(forward_press(*ctrl_c, event_tx));
  // Ticks four times a quiet time: the notice comes within a quarter of it after the quiet time is up.
  std::optional<rt::JoinHandle<void>> ticker;
  if (options.quiet_notice) {
    ticker = rt::spawn(tick(event_tx, std::max(quiet / 4, std::chrono::milliseconds(1))));
  }

  // While a drain is armed the frames are its to print; the loop then waits only for its events, and for the
  // drain's word that it stopped (the run is done, or a line must wait for standard output).
  auto [stopped_tx, stopped] = rt::mpsc::channel<char>(1);
  std::shared_ptr<Drain> drain;
  const auto stop_drain = [&] {
    if (drain) drain->stop();
    drain.reset();
  };
  const FramePrinter::Write may_wait = [&sinks](std::string_view t) -> std::optional<bool> { return sinks.out(t); };
  // False when the event ends the run.
  const auto on_event = [&](LoopEvent event) {
    if (event == LoopEvent::Interrupted) {
      stop_drain();
      sinks.err("\ninterrupted, disconnecting...\n");
      return false;
    }
    const auto due = [quiet](FramePrinter& p) { return p.quiet_notice_due(quiet); };
    if (!(drain ? drain->with_printer(due) : due(printer))) return true;
    sinks.err(fmt::format("no frame for {} s; the stream ends if the device stays silent for its whole lease\n",
                          std::chrono::duration_cast<std::chrono::seconds>(quiet).count()));
    if (!options.why_quiet) return true;
    auto asked = rt::block_in_place(options.why_quiet);
    auto why = asked ? std::move(*asked) : options.why_quiet();  // a current-thread runtime asks in place
    if (!why) return true;
    stop_drain();
    printer.end.error = stream_ended_error(printer.end.received, options.limit, *why);
    return false;
  };

  for (;;) {
    if (drain) {
      auto next = co_await rt::select_random(stopped.on_recv(), events.on_recv());
      if (next.index() == 0) {
        drain.reset();  // it stopped by itself
        continue;
      }
      if (!on_event(*std::get<1>(next))) break;
      continue;
    }
    // The limit is tested before every wait, so a limit of 0 reads nothing.
    if (printer.done()) break;
    if (printer.held) {
      auto item = std::move(*printer.held);
      printer.held.reset();
      (void)printer.print(item, may_wait);
      continue;
    }
    if (sinks.try_out && source.wakes_unlocked()) {
      drain = std::make_shared<Drain>(source, printer, sinks.try_out, stopped_tx);
      drain->start();
      continue;
    }
    auto next = co_await rt::select_random(source.on_next(), events.on_recv());
    if (next.index() == 1) {
      if (!on_event(*std::get<1>(next))) break;
      continue;
    }
    (void)printer.print(*std::get<0>(next), may_wait);
  }
  stop_drain();
  if (ticker) ticker->abort();
  if (press) press->abort();
  if (printer.failures > 0) {
    sinks.warn(std::to_string(printer.failures) + "/" + std::to_string(printer.end.received) + " frames failed to " +
               std::string(options.action));
  }
  co_return std::move(printer.end);
}

}  // namespace zarn::cli::sub
