#pragma once
// The progress of `calib hand-model` as plain lines on stderr, for a terminal-less or unattended run: one line
// per change of step, pose or state, at most one a second while only the numbers move, and the advice lines
// whenever they change.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/calib/hand_model/progress_view.hpp"

namespace zarn::cli::calib::hand_model {

class LinearLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(std::string_view)>;

  // Writes to stderr by the steady clock unless told otherwise.
  explicit LinearLines(Clock clock = {}, Writer write = {});

  void render(const HandModelProgressView& view);

 private:
  Clock clock_;
  Writer write_;
  std::optional<std::string> last_line_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  std::optional<std::uint32_t> last_step_;
  std::string last_pose_;
  std::string last_label_;
  std::vector<std::string> last_advice_;
};

// "Hand model calibration · step {step}/{total} · {title} · {state label} · {percent}%".
std::string linear_line(const HandModelProgressView& view);

}  // namespace zarn::cli::calib::hand_model
