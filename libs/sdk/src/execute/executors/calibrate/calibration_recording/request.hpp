#pragma once
// What the hand-model calibration hands its recording when a run starts.

#include <filesystem>
#include <optional>
#include <string>

#include "execute/executors/calibrate/calibration_recording/run_dir.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk::calibration_recording {

struct CalibrationRecordingRequest {
  std::string sdk_user_id;
  std::string device_sn;
  std::string device_name;  // the EMF topic is "/{device_name}/emf_poses"
  std::string handedness;   // "left" or "right"
  // Checks the serial number and gives the "tf" and "tf_static" topics; without one nothing but EMF is recorded.
  std::optional<Device> device;
  std::optional<std::filesystem::path> base_dir;  // default: ~/.zarn/calibration/recordings
  RecordingSource source = RecordingSource::ZarnCli;
  DeviceType device_type = kDeviceUndetermined;
};

}  // namespace zarn::sdk::calibration_recording
