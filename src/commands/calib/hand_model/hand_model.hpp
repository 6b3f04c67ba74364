#pragma once
// `zarn calib hand-model`: calibrates the personal hand model of a glove's wearer for an SDK user.

#include "commands/calib/hand_model/outcome.hpp"
#include "commands/command.hpp"
#include "report/hand_model.hpp"

namespace zarn::cli::calib::hand_model {

// Exit codes: 0 success (or leaving after an earlier success), 1 failure, 5 "default_user", 9 cancelled or left
// before a run.
CommandResult run_calib_hand_model(CommandEnv& env, const IkArgs& args);

// Reports a failure in the output mode: the error record in the JSON modes, the dialogue's error line, or
// "✘ {message}" on standard error; gives its exit code.
CommandResult report_hand_model_failure(OutputMode mode, const std::optional<report::calibration::DeviceIdentity>& device,
                                        const std::optional<report::calibration::UserIdentity>& user,
                                        const HandModelError& error, bool interactive);

}  // namespace zarn::cli::calib::hand_model
