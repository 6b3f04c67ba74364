#pragma once
// The dialogue's choice of the SDK user who receives the calibration: continue as the current user, or create
// or switch to another first.

#include "commands/calib/hand_model/steps.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::calib::hand_model {

// The chosen (current) user, or Exit / a cancelled prompt.
Step<sdk::UserInfo> hand_model_user_menu();

}  // namespace zarn::cli::calib::hand_model
