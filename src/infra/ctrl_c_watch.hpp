#pragma once
// Ctrl+C for a command's steps that clean up after themselves (a download, a flash, a child script): once a watch
// has started, a press no longer ends the process; the step in progress sees it, stops and removes what it made,
// and the command reports what happened and ends with kInterruptedExit.
//
//   const auto ctrl_c = infra::CtrlCWatch::start();
//   copy_with_limits(body, sink, size, progress, {.stop = ctrl_c.stop()});
//   if (ctrl_c.pressed()) return ExitCode(infra::kInterruptedExit);

#include <cstdint>
#include <functional>
#include <memory>

namespace zarn::cli::infra {

inline constexpr int kInterruptedExit = 130;

class CtrlCWatch {
 public:
  // Never fails: when the handling cannot be installed a press still ends the process at once, as before.
  static CtrlCWatch start();
  // A watch that sees nothing (callers that run without one).
  static CtrlCWatch none() { return CtrlCWatch(false, 0); }

  // A press came since the watch started.
  bool pressed() const;
  // pressed() as a predicate for blocking loops; the watch must outlive it.
  std::function<bool()> stop() const {
    return [this] { return pressed(); };
  }

 private:
  CtrlCWatch(bool active, std::uint64_t baseline) : active_(active), baseline_(baseline) {}
  bool active_;
  std::uint64_t baseline_;
};

// While it lives, a second Ctrl+C or SIGTERM ends the process at once with kInterruptedExit (running only the
// exit flush hooks): the first is the command's to answer, and an operator who presses again will not wait for
// its clean-up. Nothing happens without a runtime or when the signals cannot be listened for.
class SecondPressExit {
 public:
  SecondPressExit();
  ~SecondPressExit();
  SecondPressExit(const SecondPressExit&) = delete;
  SecondPressExit& operator=(const SecondPressExit&) = delete;

 private:
  struct Task;
  std::unique_ptr<Task> task_;
};

}  // namespace zarn::cli::infra
