#pragma once
// The per-device telemetry tasks: the live event stream of every device, and the MTBF watch of gloves and ZH2
// hands that offer "hms_codes". Both run on the device's runtime, are never awaited and end when the device's
// streams close.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zarn/client/error.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk::telemetry::device_source {

// Does nothing while telemetry is not initialised.
void start_device_telemetry(const Device& device);

asio::awaitable<void> device_event_stream_task(Device device);
asio::awaitable<void> mtbf_watch_task(Device device, std::uint8_t family, std::uint64_t generation);

// The receive loops of the two tasks over their opened stream, until it closes; a lag report goes on reading.
// Separate so that a test can play a source of frames, lag reports and the close of its own.
using FrameSource = std::function<asio::awaitable<std::expected<client::StreamMessage, client::ClientError>>()>;
asio::awaitable<void> event_stream_loop(FrameSource next, std::string sn);
asio::awaitable<void> mtbf_frame_loop(FrameSource next, std::string sn, std::uint64_t generation);

}  // namespace zarn::sdk::telemetry::device_source
