#pragma once
// The virtual resources of each device type: values that live on the host (the glove's SDK parameters) or are
// computed there from the device's own streams. One constant table per device type fixes the names users type,
// each value's schema id, the operations allowed, the inputs a computation needs and which handler computes it.
// Table order matters: the first row of a name wins, and listings keep the order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zarn/sdk/resource_info.hpp"

namespace zarn::sdk {

// The operations a resource allows; one to one with can_get, can_set, can_sub, can_pub and can_exec.
enum class ResourceAccess : std::uint8_t { Get = 0, Set = 1, Subscribe = 2, Publish = 3, Execute = 4 };

// Which computation serves a row. The subscription hub maps each to the function that starts it; rows of the
// same computation for different inputs (the six IMU filters) share one key and tell it apart by their inputs.
enum class VirtualHandler : std::uint8_t {
  EmfPoses,
  EmfPosesStructural,
  TfStatic,
  ImuData,
  TipPoses,
  KfImuIndex,
  KfImuThumb,
  KfImuMiddle,
  KfImuRing,
  KfImuPinky,
  KfImuPalm,
  SynthesizedHandJointAngles,
  SynthesizedHandSkeleton,
  SynthesizedTipPoses,
  HandJointAngles,
  HandSkeleton,
  TactileZonesCache,
  TactilePointCloud,
  TactileResidual,
  TactileBinary,
  Tf,
  Zh2JointStates,
  Zh2JointDiagnostics,
  Example,
};

struct VirtualResourceDef {
  std::optional<std::uint64_t> period_ms{};  // republish cadence its handler keeps without new input
  std::string_view name{};                 // exactly as users address it
  std::span<const std::string_view> dependencies{};         // subscribed in this order for a subscription
  std::span<const std::string_view> optional_dependencies{};  // read once when the device advertises them
  std::span<const ResourceAccess> access{};
  std::optional<VirtualHandler> handler{}; // none for parameters, the upgrade operation and fingertip information
  std::uint16_t schema_id = 0;            // 0 for none
  bool internal = false;                  // left out of listings unless all resources are asked for
  bool global = false;                    // can also be subscribed once, merged over every registered device
};

// The rows of a device type code (1 glove, 2 ZH2, 254 the example device); empty for every other code.
std::span<const VirtualResourceDef> virtual_resources_for_device_type(std::uint8_t device_type);

// The first row whose name equals `name` byte for byte; none when the type has no such row.
const VirtualResourceDef* find_virtual_resource(std::uint8_t device_type, std::string_view name);

bool virtual_resource_has_access(const VirtualResourceDef& row, std::uint8_t code);
inline bool virtual_resource_has_access_get(const VirtualResourceDef& r) { return virtual_resource_has_access(r, 0); }
inline bool virtual_resource_has_access_set(const VirtualResourceDef& r) { return virtual_resource_has_access(r, 1); }
inline bool virtual_resource_has_access_subscribe(const VirtualResourceDef& r) {
  return virtual_resource_has_access(r, 2);
}
inline bool virtual_resource_has_access_publish(const VirtualResourceDef& r) {
  return virtual_resource_has_access(r, 3);
}
inline bool virtual_resource_has_access_execute(const VirtualResourceDef& r) {
  return virtual_resource_has_access(r, 4);
}

// The row as a topic listing shows it (postcard encoding; `internal` does not reach it).
TopicInfo virtual_resource_to_resource_info(const VirtualResourceDef& row);
// The row as a resource listing shows it (postcard encoding).
ResourceInfo virtual_resource_descriptor(const VirtualResourceDef& row);

}  // namespace zarn::sdk
