/*
 * Detects a Ctrl+C or SIGTERM by comparing the current signal counts with those stored at
 * construction, so signals counted earlier are ignored, and turns a stop into one stderr line and
 * exit code 130.
 */
#include "commands/logs/interrupt.hpp"

#include "console/lines.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::cli::logs {

Interrupt::Interrupt() {
  // The listeners only install the handling; the counts say whether a signal came.
  listening_ = rt::CtrlC::listen().has_value() && rt::TermSignal::listen().has_value();
  presses_ = rt::CtrlC::presses();
  terms_ = rt::TermSignal::received();
}

bool Interrupt::requested() const {
  return listening_ && (rt::CtrlC::presses() != presses_ || rt::TermSignal::received() != terms_);
}

std::function<bool()> Interrupt::check() const {
  // Captures a copy, so the callable stays valid after this object is gone.
  return [self = *this] { return self.requested(); };
}

CommandResult Interrupt::stop(std::string_view command, std::string_view during,
                              const std::vector<std::string>& undone, std::string_view note) {
  std::string line = std::string(command) + " interrupted while " + std::string(during) + "; ";
  if (undone.empty()) {
    line += "nothing left undone";
  } else {
    line += "left undone: ";
    // Two names A and B give "left undone: A, B".
    for (std::size_t i = 0; i < undone.size(); ++i) line += (i == 0 ? "" : ", ") + undone[i];
  }
  if (!note.empty()) line += "; " + std::string(note);
  console::write_stderr(line + "\n");
  return ExitCode{130};
}

}  // namespace zarn::cli::logs
