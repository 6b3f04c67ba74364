#pragma once
// The executor of the operation "calibrate": checks the user and the parameters, collects the guided poses at the
// EMF stream's full rate, fits the wearer's hand model, stores it as the user's URDF for the glove's side and has
// the online IK reload it. The run is recorded, best effort, under ~/.zarn/calibration/recordings. The result is
// the JSON text of the run's summary.
//
//   ScopedExecutorRow row("calibrate", calibrate_executor_run);   // the registry's row holds it already

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "zarn/sdk/execute/executor.hpp"
#include "zarn/sdk/handedness.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::gauge {
struct CalibrationOutput;
}

namespace zarn::sdk::calibrate {

ExecuteRun calibrate_executor_run(ExecutorContext ctx);

// Writes the user's hand model of the side, makes it the session's model unless the user chose a model file of
// their own, drops the legacy profile parameters and tells the hub. The path of the file; 0x4207 when the model
// cannot be stored.
std::expected<std::filesystem::path, SdkError> publish_calibrated_hand_model(SdkParamStore& store,
                                                                             std::string_view user_id,
                                                                             Handedness side, std::string_view urdf);

// The summary's quality keys (with include_quality_metrics): the grade and the residuals it is read from, then the
// joint origins' widest spread beside them, {"widest_mm", "joint"}, or null when it could not be estimated.
void add_quality_metrics(nlohmann::ordered_json& result, const gauge::CalibrationOutput& output);

}  // namespace zarn::sdk::calibrate
