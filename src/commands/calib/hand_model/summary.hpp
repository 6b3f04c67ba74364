#pragma once
// A finished calibration: its result as the operation returned it, the summary shown of it, and the question
// of what comes next in the dialogue.

#include <optional>
#include <string>

#include "commands/calib/hand_model/steps.hpp"
#include "infra/user_artifacts.hpp"
#include "report/json_value.hpp"
#include "zarn/sdk/execute/executor.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::calib::hand_model {

// The result object; an SDK error keeps its text (kind "execution"), data that is absent, no JSON or not an
// object is a "result_decode" failure.
std::expected<report::JsonValue, HandModelError> decode_calibrate_result(const sdk::ExecuteResult& result);

// "\n• User: …\n• Handedness: …\n• URDF Result: …", with the stored model of the result's side (its size and
// local modification time) read from the user's files; cyan names when `styled` (the dialogue's,
// on standard error).
std::string calibration_summary_text(const sdk::UserInfo& user, const report::JsonValue& result, bool styled);
// The same with the stored model given (none: there is no file).
std::string calibration_summary_text(const sdk::UserInfo& user, const report::JsonValue& result,
                                     const std::optional<infra::FileArtifact>& stored, bool styled);

enum class FinishedChoice : std::uint8_t { Recalibrate = 0, Finish = 2 };

// "Calibration finished" with the summary, then "What do you want?" until Recalibrate or Finish ("User show"
// shows the current user and asks again).
Step<FinishedChoice> calibration_finished_menu(const sdk::UserInfo& user, const report::JsonValue& result);

}  // namespace zarn::cli::calib::hand_model
