#pragma once
// Ctrl+C and SIGTERM while `logs export` or `logs dump` runs. Once listening, neither ends the process by itself:
// the command asks at each point where it can stop cleanly (between its steps, between the slices of a file it
// copies, between the chunks of a flash log), unwinds from there (its scratch files removed, its device session
// closed) and says what it left undone.
//
//   Interrupt interrupt;
//   ... if (interrupt.requested()) return interrupt.stop("logs dump", "reading the flash log", {"ZH2K0002"});

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace zarn::cli::logs {

class Interrupt {
 public:
  // Listens from now on; when the handling cannot be installed, the signals keep their default (ending the process).
  Interrupt();

  // A Ctrl+C or SIGTERM came since this was made.
  bool requested() const;
  // The same question, for the steps of the libraries that take it as a callable.
  std::function<bool()> check() const;

  // Prints "{command} interrupted while {during}; left undone: {undone, joined}" (or "nothing left undone") with
  // `note` after it when given, and gives the exit code 130.
  static CommandResult stop(std::string_view command, std::string_view during, const std::vector<std::string>& undone,
                            std::string_view note = {});

 private:
  bool listening_ = false;
  std::uint64_t presses_ = 0;
  std::uint64_t terms_ = 0;
};

}  // namespace zarn::cli::logs
