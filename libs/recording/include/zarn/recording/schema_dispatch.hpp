#pragma once
// A channel's recording source by scope and schema id: one look-up in the recordable table, then the source
// of that kind over the untyped subscription or stream.
//
//   auto s = recording_subscription_for_schema(0x0105, device, "imu_raw/palm");   // device scope
//   auto g = global_recording_subscription_for_schema(0x8004, "tf");              // "__global__"
//   auto p = published_recording_subscription_for_schema(315, device, "joint_command");
//
// An id outside the recordable set is UnsupportedSchema (the device and global factories log an ERROR event
// first); a refused subscribe is Sdk with the SDK's error unchanged.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zarn/recording/error.hpp"
#include "zarn/recording/source.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::recording {

std::expected<RecordingSubscriptionPtr, RecordingError> recording_subscription_for_schema(std::uint16_t schema_id,
                                                                                          const sdk::Device& device,
                                                                                          std::string_view topic);
std::expected<RecordingSubscriptionPtr, RecordingError> global_recording_subscription_for_schema(
    std::uint16_t schema_id, std::string_view topic);
std::expected<RecordingSubscriptionPtr, RecordingError> published_recording_subscription_for_schema(
    std::uint16_t schema_id, const sdk::Device& device, std::string_view topic);

}  // namespace zarn::recording
