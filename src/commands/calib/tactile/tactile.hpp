#pragma once
// `zarn calib tactile`: the glove named by --sn is connected, a short plan is printed, the SDK's tactile
// calibration runs with its progress and prompts on standard error, and its report goes to standard output.

#include "commands/command.hpp"

namespace zarn::cli::calib::tactile {

// 0 after a report; the error TactileCalibrationCancelled (exit 130) when the operator stopped the run.
CommandResult run_calib_tactile(CommandEnv& env, const CalibrateArgs& args);

}  // namespace zarn::cli::calib::tactile
