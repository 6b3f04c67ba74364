#pragma once
// One calibration run: the operation "calibrate" on the glove, its feedback rendered as it comes, raced against
// Ctrl+C and the overall time limit. Both of those cancel the operation and give it a grace wait to end.

#include <chrono>
#include <cstdint>
#include <optional>

#include "commands/calib/hand_model/outcome.hpp"
#include "console/output_mode.hpp"
#include "console/pose_illustration.hpp"
#include "report/hand_model.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::calib::hand_model {

// How long a cancelled run is waited for.
inline constexpr std::chrono::seconds kGraceWait{5};

struct RunRequest {
  sdk::Device device;
  OutputMode mode = OutputMode::Human;
  bool interactive = false;
  std::optional<console::PictureSide> side;  // none: the side is not known (unattended runs)
  report::calibration::DeviceIdentity device_identity;
  report::calibration::UserIdentity user_identity;
  std::uint64_t timeout_s = 900;
};

struct RunEnd {
  HandModelOutcome outcome;
  // The run was left without its end being seen (it ignored the cancel, or its output failed).
  bool still_running = false;
  // The operation completed, so it has stored a new hand model (whatever became of its result).
  bool model_stored = false;
};

// Blocks the calling thread (a runtime's worker blocks in place) until the run has ended or been left; the
// progress output is closed with the outcome before this returns.
RunEnd run_hand_model_calibration(RunRequest request);

}  // namespace zarn::cli::calib::hand_model
