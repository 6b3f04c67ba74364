#include "zarn/client/device/device_info.hpp"

#include <fmt/format.h>

#include "zarn/core/postcard.hpp"

namespace zarn::client {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0; `prefix` gets the length of the
// longest start of a sequence that could still have been valid (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t& prefix) {
  const std::uint8_t b = s[0];
  prefix = 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const std::uint8_t c = s[i];
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    prefix = i + 1;
  }
  return need + 1;
}

}  // namespace

std::expected<DiscoverReply, core::FrameError> decode_discover_reply(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  DiscoverReply out;
  std::span<const std::uint8_t> fw, sn, ip;
  if (!r.get_u16(out.device_type) || !r.get_bytes(3, fw) || !r.get_u16(out.data_port) || !r.get_bytes(16, sn) ||
      !r.get_bytes(4, ip)) {
    return std::unexpected(core::FrameError::DeserializeError);
  }
  std::copy(fw.begin(), fw.end(), out.firmware_version.begin());
  std::copy(sn.begin(), sn.end(), out.sn.begin());
  std::copy(ip.begin(), ip.end(), out.ip.begin());
  return out;
}

std::string serial_number_text(std::span<const std::uint8_t> sn) {
  std::string out;
  while (!sn.empty()) {
    std::size_t prefix = 0;
    if (const std::size_t n = utf8_sequence(sn, prefix)) {
      out.append(reinterpret_cast<const char*>(sn.data()), n);
      sn = sn.subspan(n);
    } else {
      out += "\xEF\xBF\xBD";
      sn = sn.subspan(prefix);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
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
