#pragma once
// The spinner shown on standard error during a slow step: "{frame} {message}", the frame in bright cyan,
// advanced every 100 ms by a ticker thread of its own.
//
//   auto spinner = console::new_spinner(is_machine(mode), "scanning devices...");
//   auto rows = scan();
//   spinner.finish_and_clear();   // before the result is printed
//
// It draws only when it is not hidden, its stream is a terminal and TERM is not "dumb"; otherwise it is inert.

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zarn::cli::console {

class Spinner {
 public:
  Spinner(bool hidden, std::string message, int fd = STDERR_FILENO);
  Spinner(Spinner&&) noexcept = default;
  Spinner& operator=(Spinner&&) = delete;
  // Stops ticking and clears the line.
  ~Spinner();

  bool drawing() const { return state_ != nullptr; }
  void set_message(std::string message);
  // From now on the message is followed by the whole seconds since the spinner started: "... (3s)".
  void show_elapsed();
  // Stops the ticker and erases the spinner's line; later calls do nothing.
  void finish_and_clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::jthread ticker_;
};

Spinner new_spinner(bool hidden, std::string_view message);
Spinner new_spinner_string(bool hidden, std::string message);
// The same, its message followed by the seconds it has been shown: "... (3s)".
Spinner new_timed_spinner(bool hidden, std::string message);

// The ticking frames, in order.
inline constexpr std::string_view kSpinnerFrames = "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈";

}  // namespace zarn::cli::console
