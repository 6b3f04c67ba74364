#pragma once
// What the thumb-opposition check hands to its quality evaluation when a run ends: its run record with the fixed
// facts of the check (the device type, the joint topics, the default thresholds) and what the run itself knows.

#include <cstdint>
#include <optional>
#include <string>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/contract.hpp"

namespace zarn::doctor::opposition {

// The input holds its own copy of the run record: the check keeps changing its record after an early exit. A
// non-zero flag byte counts as set; an absent controller text is carried as an empty one.
OppositionQcInput opposition_qc_input(const OppositionQcState& run, std::uint8_t sequence_completed,
                                      std::uint8_t clean_finish, std::string device,
                                      std::optional<std::string> controller);

// The quality report of the run, as evaluate_opposition_qc gives it over the input above.
OppositionQcReport assemble_opposition_qc(const OppositionQcState& run, std::uint8_t sequence_completed,
                                          std::uint8_t clean_finish, std::string device,
                                          std::optional<std::string> controller);

}  // namespace zarn::doctor::opposition
