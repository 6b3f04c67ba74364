#pragma once
// One collected pose as its own MCAP file in the run's `steps` directory, written under a hidden temporary name
// and moved to its final name, which is never overwritten.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "execute/executors/calibrate/calibration_recording/manifest.hpp"
#include "execute/executors/calibrate/calibration_recording/run_dir.hpp"
#include "execute/executors/calibrate/calibration_recording/transform_buffers.hpp"
#include "execute/executors/calibrate/calibration_recording/warnings.hpp"

namespace zarn::sdk::calibration_recording {

// What the executor side hands the worker when a pose is complete.
struct StepCapture {
  std::string pose_name = {};  // as the executor names it
  std::string file = {};       // "steps/003-pinch_index_1.mcap"
  std::uint64_t index = 0;
  std::vector<core::schemas::EmfPoseArray> frames = {};
  std::vector<CapturedTransforms> tf = {};
  std::vector<CapturedTransforms> tf_static = {};
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
};

// Writes the step file and checks its transforms; every failure is a warning and leaves the step incomplete.
// Gives the step's manifest entry.
StepManifest write_calibration_step(const std::filesystem::path& run_dir, std::string_view device_name,
                                    const StepCapture& step, const EmfReceiveTimes& times, const RunIdSource& ids,
                                    RecordingWarnings& warnings);

}  // namespace zarn::sdk::calibration_recording
