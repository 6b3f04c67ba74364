/*
 * Maps driver errors to composite errors and sorts resource paths into classes. Both are plain
 * lookups that share no state, and both have a fallback: an unlisted error kind keeps the driver's
 * display text, and an unlisted path becomes Other.
 */
#include "zarn/sdk/support/zh1_composite.hpp"

#include <array>

namespace zarn::sdk {

Zh1CompositeError map_zh1_driver_error(Zh1DriverError&& error) {
  const auto message = [](std::string text) { return Zh1CompositeError{Zh1CompositeError::Kind::Message, std::move(text)}; };
  switch (error.kind) {
    case 0: case 4: case 10: return message("device disconnected");
    case 1: return message("device busy");
    // This kind is the one case not reported as Message, so callers can tell it apart by kind
    // alone.
    case 2: return Zh1CompositeError{Zh1CompositeError::Kind::NoPayload, {}};
    case 5: case 11: return message("timeout");
    case 8: return message("unsupported: " + error.detail);
    case 19: return message("tactile not present");
    default: return message(std::move(error.display));
  }
}

Zh1CompositeError convert_zh1_driver_error(Zh1DriverError error) { return map_zh1_driver_error(std::move(error)); }

Zh1ResourceClass classify_zh1_resource_path(std::string_view path) {
  using K = Zh1ResourceClass::Kind;
  // Either separator is accepted: "tactile/status" and "tactile.status" both give TactileStatus,
  // while "tactile/left" gives Tactile carrying "left". A bare "tactile/" gives Tactile with empty
  // text.
  for (std::string_view prefix : {std::string_view("tactile/"), std::string_view("tactile.")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view rest = path.substr(prefix.size());
    if (rest == "status") return {K::TactileStatus, {}};
    return {K::Tactile, std::string(rest)};
  }
  if (path == "joint/states") return {K::JointStates, {}};
  if (path == "joint_command") return {K::JointCommand, {}};
  static constexpr std::array<std::string_view, 5> kDeviceInfo = {"input_voltage", "temperature", "handedness",
                                                                  "firmware_version", "product_sn"};
  for (std::string_view name : kDeviceInfo) {
    if (path == name) return {K::DeviceInfo, std::string(path)};
  }
  return {K::Other, {}};
}

}  // namespace zarn::sdk
