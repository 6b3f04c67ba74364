/*
 * Assembles one finger's metadata by alternating a typed set and a typed get on the device, then
 * decodes the gathered bytes as one postcard record. The running offset links the rounds: it goes
 * out in the request, must come back in the reply, and grows by the chunk's size.
 */
#include "viz/tactile/fingertip_info.hpp"

#include <cstdint>
#include <string>

#include "viz/tactile/fingertip_decoder.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::cli::viz {

std::expected<core::schemas::FingertipSensorInfo, Error> fetch_fingertip_info(const sdk::Device& device,
                                                                             std::size_t finger) {
  using core::schemas::FingertipInfoChunk;
  using core::schemas::FingertipInfoReq;
  const auto finger_id = static_cast<std::uint8_t>(finger);
  std::uint16_t offset = 0;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    if (auto sent = device.set_typed(kFingertipInfoRequest, FingertipInfoReq{.finger = finger_id, .offset = offset}); !sent) {
      return fail(sent.error().to_string());
    }
    auto reply = device.get_typed<FingertipInfoChunk>(kFingertipInfoChunk);
    if (!reply) return fail(reply.error().to_string());
    // Request and reply are separate device calls, so the echo ties them together; without it,
    // bytes for another finger or offset could be appended.
    if (reply->finger != finger_id || reply->offset != offset) {
      return fail("fingertip info chunk echo mismatch: got " + std::to_string(reply->finger) + "/" +
                  std::to_string(reply->offset) + "; expected " + std::to_string(finger_id) + "/" +
                  std::to_string(offset));
    }
    // An empty chunk ends the read, even after `total` bytes have arrived: chunks of 200, 200 and
    // 100 need a fourth request at offset 500.
    if (reply->chunk.empty()) {
      if (buffer.size() != reply->total) {
        return fail("fingertip info length mismatch: got " + std::to_string(buffer.size()) + "; expected " +
                    std::to_string(reply->total));
      }
      break;
    }
    // Keeps the 16-bit offset from wrapping: 65000 + 600 would become 64 and re-read early bytes.
    if (std::size_t(offset) + reply->chunk.size() > 0xFFFF) return fail("fingertip info is too large");
    buffer.insert(buffer.end(), reply->chunk.begin(), reply->chunk.end());
    offset = static_cast<std::uint16_t>(offset + reply->chunk.size());
  }
  auto info = core::deserialize_postcard<core::schemas::FingertipSensorInfo>(buffer);
  if (!info) return fail(std::string(core::to_string(info.error())));
  return std::move(*info);
}

bool probe_tactile_resources(const std::vector<sdk::ResourceInfo>& resources) {
  for (const sdk::ResourceInfo& r : resources) {
    for (std::string_view finger : kFingertipNames) {
      // Whole names are compared, so a longer or differently cased name does not count.
      if (r.name == "fingertip/" + std::string(finger) + "/data") return true;
    }
  }
  return false;
}

bool probe_tactile_resources(const sdk::Device& device) { return probe_tactile_resources(device.list_resources()); }

}  // namespace zarn::cli::viz
