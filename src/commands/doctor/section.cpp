/*
 * Turns a device group's optional label and serial number into a heading and an id, the serial
 * number taking precedence in the id.
 */
#include "commands/doctor/section.hpp"

#include <cctype>

namespace zarn::cli::doctor {

std::string device_title(const DeviceSection& section) {
  if (section.label && section.sn) return *section.label + ": " + *section.sn;
  if (section.sn) return "Device: " + *section.sn;
  if (section.label) return *section.label;
  return "Device";
}

std::string device_section_id(const DeviceSection& section) {
  const std::optional<std::string>& name = section.sn ? section.sn : section.label;
  if (!name) return "device";
  std::string id = "device_";
  // tolower is undefined for negative values, so each char becomes unsigned first.
  for (const char c : *name) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace zarn::cli::doctor
