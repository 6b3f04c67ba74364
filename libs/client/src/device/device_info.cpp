#include "zarn/client/device/device_info.hpp"

#include <fmt/format.h>

#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::client {
std::expected<DiscoverReply, core::FrameError> decode_discover_reply(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  DiscoverReply out;
  if (!read_postcard(r, out)) return std::unexpected(core::FrameError::DeserializeError);
  return out;
}

DeviceInfo device_info_from(const DiscoverReply& reply) {
  DeviceInfo info;
  info.sn = serial_number_text(reply.sn);
  const auto& fw = reply.firmware_version;
  info.firmware_version = fmt::format("{}.{}.{}", fw[0], fw[1], fw[2]);
  const auto& ip = reply.ip;
  if (ip != std::array<std::uint8_t, 4>{}) info.ip = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  info.device_type = reply.device_type;
  info.data_port = reply.data_port;
  return info;
}

}  // namespace zarn::client
