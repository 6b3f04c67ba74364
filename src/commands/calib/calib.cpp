// `zarn calib`: each of its two commands has a body of its own.
#include "commands/calib/hand_model/hand_model.hpp"
#include "commands/calib/tactile/tactile.hpp"
#include "commands/command.hpp"

namespace zarn::cli {

CommandResult run_calib(CommandEnv& env, const CalibArgs& a) {
  if (const auto* ik = std::get_if<calib::IkArgs>(&a.command)) return calib::hand_model::run_calib_hand_model(env, *ik);
  return calib::tactile::run_calib_tactile(env, std::get<calib::CalibrateArgs>(a.command));
}

}  // namespace zarn::cli
