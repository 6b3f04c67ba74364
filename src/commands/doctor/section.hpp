#pragma once
// One device group of the default checkup: its checks, the device type name and the serial number, either of
// which may be unknown ("Generic" labels the discovery group, which has no serial number).

#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::cli::doctor {

struct DeviceSection {
  std::vector<zarn::doctor::DiagnosisCheck> checks = {};
  std::optional<std::string> label = {};
  std::optional<std::string> sn = {};
};

// "label: sn", "Device: sn", "label" or "Device".
std::string device_title(const DeviceSection& section);
// "device_" and the serial number, else the label, ASCII letters in lower case; "device" without either.
std::string device_section_id(const DeviceSection& section);

}  // namespace zarn::cli::doctor
