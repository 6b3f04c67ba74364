#pragma once
// Used by fit_fingertip_tactile once the nodes' resources are in the table.

#include <expected>
#include <string>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

// Puts the fingertip tactile nodes over the model's live data: they serve the nodes' state and model and take
// their calibrate commands.
void run_fingertip_tactile_nodes(DeviceModel& model);

}  // namespace zarn::sim
