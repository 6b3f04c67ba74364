#pragma once
// How a calibration pass ended, as the progress display closes with it.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::cli::calib::hand_model {

struct HandModelOutcome {
  enum class Kind : std::uint8_t { Success, Cancelled, Failed };
  Kind kind = Kind::Success;
  std::string message;  // Failed: the failure's text, as the command has it
};

// A pose that did not pass in its 120 seconds: the executor's code 0x4101, or its time-out text.
bool is_pose_timeout(std::string_view message);

}  // namespace zarn::cli::calib::hand_model
