#pragma once
// Stream rates and device identity, read through the device's ordinary resources ("rate/request",
// "rate/capabilities", "hw_version", "handedness"). The rate list and the identity are cached in the
// device's capability table, so a device is normally asked once per table; errors are never cached and a
// new table (renegotiation) starts with both caches empty.
//
//   auto applied = set_stream_rate(*dev, "hand/joints", 100);   // the rate the device applied
//   auto list = rate_capabilities(*dev);                        // nothing: the device has no rate control
//   auto id = hardware_capability(*dev);                        // hw_version 1.2.3, handedness 2

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"

namespace zarn::client {

// The request travels in at most this many bytes (path and rate, postcard).
inline constexpr std::size_t kRateRequestMaxLen = 64;

// Asks the device to run the stream at `hz`; the rate it applied.
std::expected<std::uint16_t, ClientError> set_stream_rate(const ClientDevice& device, std::string_view path,
                                                          std::uint16_t hz);

// The cached list, else read from the device; nothing (and nothing cached) without "rate/capabilities".
std::expected<std::optional<std::vector<RateCapability>>, ClientError> rate_capabilities(ClientDevice& device);
// Always reads from the device, and updates the cache on success.
std::expected<std::optional<std::vector<RateCapability>>, ClientError> refresh_rate_capabilities(ClientDevice& device);

// The cached identity, else both resources read (each absent when the device lacks it) and cached.
std::expected<HardwareCapability, ClientError> hardware_capability(ClientDevice& device);

// Fill the caches after a new table; a failure is only logged (the first use asks again).
void prefetch_rate_capabilities(ClientDevice& device);
void prefetch_hardware_capability(ClientDevice& device);

}  // namespace zarn::client
