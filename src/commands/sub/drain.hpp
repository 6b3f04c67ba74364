#pragma once
// Printing a stream's frames on the thread that hands them over. While the loop waits for Ctrl+C and its ticks,
// the thread that wakes the frame source takes each frame, formats and writes it, and goes back to its own work:
// a frame then wakes one thread (the receiving one) and resumes no coroutine, where handing each frame to the
// loop's task cost a wake, a hop through its executor and the select's arming, more than the frame's own work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "commands/sub/frame_source.hpp"
#include "commands/sub/loop.hpp"
#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/mpsc.hpp"

namespace zarn::cli::sub {

// What each frame does to the run, on whichever thread it is printed.
class FramePrinter {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes a line: whether it was written (false: the reader is gone), or none, writing nothing, when it would wait.
  using Write = std::function<std::optional<bool>(std::string_view)>;
  enum class Outcome : char { Printed, Busy, Ended };

  FramePrinter(const LoopOptions& options, const LoopSinks& sinks) : options_(options), sinks_(sinks) {}

  // Busy: `write` would have waited; the frame is left as it was, neither written nor counted.
  Outcome print(SubItem& item, const Write& write);
  // The limit reached, the stream ended, or the reader gone.
  bool done() const { return ended_ || (options_.limit && end.received >= *options_.limit); }
  // Whether the quiet notice is due now (it is then counted as given, until the next frame).
  bool quiet_notice_due(std::chrono::milliseconds quiet);

  LoopEnd end;
  std::uint64_t failures = 0;
  // A frame taken by the waker's thread that standard output could not take at once: the loop's task writes it.
  std::optional<SubItem> held;

 private:
  const LoopOptions& options_;
  const LoopSinks& sinks_;
  Clock::time_point last_frame_ = Clock::now();
  bool quiet_said_ = false;
  bool ended_ = false;
};

// Armed on the frame source, it prints every frame there is, then waits again, until the printer is done or a line
// would wait; it then stops and says so on `stopped`. Owned by the loop through a shared pointer (the source holds
// it while armed); after stop() it touches nothing of the loop's.
class Drain final : public rt::detail::Waiter, public std::enable_shared_from_this<Drain> {
 public:
  Drain(FrameSource& source, FramePrinter& printer, const FramePrinter::Write& write, rt::mpsc::Sender<char> stopped)
      : source_(source), printer_(printer), write_(write), stopped_tx_(std::move(stopped)) {}

  // Prints what is there already, on the calling thread, and arms.
  void start();
  // Waits for a frame being printed, then disarms.
  void stop();
  // The printer, while no frame is being printed.
  template <class F>
  auto with_printer(F f) {
    std::lock_guard lock(run_m_);
    return f(printer_);
  }

 private:
  void on_wake(std::error_code) override {}
  void after_wake(bool inline_resume) override;
  void drain_locked();

  FrameSource& source_;
  FramePrinter& printer_;
  const FramePrinter::Write& write_;
  rt::mpsc::Sender<char> stopped_tx_;
  std::mutex run_m_;  // held while frames are printed
  bool stopped_ = false;
  bool woken_in_subscribe_ = false;
};

}  // namespace zarn::cli::sub
