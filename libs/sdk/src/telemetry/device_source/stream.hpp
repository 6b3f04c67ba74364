#pragma once
// The per-device telemetry tasks: the live event stream of every device, and the MTBF watch of gloves and ZH2
// hands that offer "hms_codes". Both run on the device's runtime, are never awaited and end when the device's
// streams close.

#include <cstdint>
#include <string_view>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk::telemetry::device_source {

// Does nothing while telemetry is not initialised.
void start_device_telemetry(const Device& device);

asio::awaitable<void> device_event_stream_task(Device device);
asio::awaitable<void> mtbf_watch_task(Device device, std::uint8_t family, std::uint64_t generation);

}  // namespace zarn::sdk::telemetry::device_source
