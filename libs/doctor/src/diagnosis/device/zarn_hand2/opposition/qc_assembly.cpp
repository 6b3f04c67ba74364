/*
 * Gathers a finished run's state, fixed device details, default thresholds and completion flags
 * into one input and passes it to the evaluator for the report. Building the input is a separate
 * function, so it can be had without evaluating it.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/qc_assembly.hpp"

#include <utility>

namespace zarn::doctor::opposition {

OppositionQcInput opposition_qc_input(const OppositionQcState& run, std::uint8_t sequence_completed,
                                      std::uint8_t clean_finish, std::string device,
                                      std::optional<std::string> controller) {
  OppositionQcInput input;
  input.state = run;
  input.device_type = "zarn_hand_2";
  input.topics = {"joint_states", "joint_diagnostics"};
  input.thresholds = default_opposition_params();
  // The span is computed from the copy in input.state, so the state must be assigned first.
  input.span = sample_stamp_span(input.state);
  input.info = {std::move(device), std::move(controller).value_or(std::string{})};
  // Any non-zero flag counts as true, so 2 means the same as 1.
  input.sequence_completed = sequence_completed != 0;
  input.clean_finish = clean_finish != 0;
  return input;
}

OppositionQcReport assemble_opposition_qc(const OppositionQcState& run, std::uint8_t sequence_completed,
                                          std::uint8_t clean_finish, std::string device,
                                          std::optional<std::string> controller) {
  return evaluate_opposition_qc(
      opposition_qc_input(run, sequence_completed, clean_finish, std::move(device), std::move(controller)));
}

}  // namespace zarn::doctor::opposition
