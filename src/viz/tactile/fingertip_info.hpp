#pragma once
// A fingertip sensor's metadata, read from the hand in chunks (a request of finger and offset, then the reply
// from that offset on), and whether the hand lists any fingertip data topic at all.

#include <cstddef>
#include <expected>
#include <vector>

#include "error/error.hpp"
#include "zarn/core/schemas/fingertip.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::viz {

// The device resources of the chunked read.
inline constexpr std::string_view kFingertipInfoRequest = "fingertip_info_req";
inline constexpr std::string_view kFingertipInfoChunk = "fingertip_info_chunk";

// Blocking: one SET and one GET per chunk, until an empty chunk. At most 65535 bytes are buffered.
std::expected<core::schemas::FingertipSensorInfo, Error> fetch_fingertip_info(const sdk::Device& device,
                                                                             std::size_t finger);

// True when the list names at least one of "fingertip/thumb/data" ... "fingertip/pinky/data" exactly.
bool probe_tactile_resources(const std::vector<sdk::ResourceInfo>& resources);
bool probe_tactile_resources(const sdk::Device& device);

}  // namespace zarn::cli::viz
