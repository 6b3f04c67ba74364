#include "zarn/client/discovery/discover_reply.hpp"

#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::client {

void write_postcard(core::PostcardWriter& w, const DiscoverReply& r) {
  core::postcard_put(w, r.device_type);
  core::postcard_put(w, r.firmware_version);
  core::postcard_put(w, r.data_port);
  core::postcard_put(w, r.sn);
  core::postcard_put(w, r.ip);
}

bool read_postcard(core::PostcardReader& r, DiscoverReply& reply) {
  return core::postcard_get(r, reply.device_type) && core::postcard_get(r, reply.firmware_version) &&
         core::postcard_get(r, reply.data_port) && core::postcard_get(r, reply.sn) && core::postcard_get(r, reply.ip);
}

std::optional<std::vector<std::uint8_t>> build_discover_frame(std::uint16_t reply_port) {
  auto frame = build_discover_request(1, reply_port);
  if (!frame) return std::nullopt;
  std::vector<std::uint8_t> out(core::kMaxFrameLen);
  auto n = core::encode_frame(*frame, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<DecodedDiscoverReply> parse_discover_reply(std::span<const std::uint8_t> bytes) {
  auto frame = core::decode_frame(bytes);
  if (!frame || frame->header.msg_type != msg::DISCOVER_RESP) return std::nullopt;
  const auto payload = frame->payload.view();
  auto status = core::parse_reply_status(payload);
  if (!status || status->status != 0) return std::nullopt;
  auto body = core::decode_reply_body<DiscoverReply>(payload);
  if (!body) return std::nullopt;

  DecodedDiscoverReply out;
  out.sn = serial_number_text(body->sn);
  out.address = core::format_discovered_address(body->ip, body->data_port);
  out.device_type = body->device_type;
  out.firmware_version = body->firmware_version;
  return out;
}

DeviceType device_type_of(std::uint16_t code) {
  return code <= 3 ? static_cast<DeviceType>(code) : DeviceType::Unknown;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto cont = [&](std::size_t at) { return at < bytes.size() && (bytes[at] & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The valid prefix of the sequence; a broken one is replaced as a whole and reading resumes behind it.
    std::size_t ok = 1;
    if (len > 1 && i + 1 < bytes.size() && bytes[i + 1] >= lo && bytes[i + 1] <= hi) {
      ok = 2;
      while (ok < len && cont(i + ok)) ++ok;
    }
    if (ok == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    i += ok;
  }
  return out;
}

std::string serial_number_text(std::span<const std::uint8_t> sn) {
  std::string out = utf8_lossy(sn);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace zarn::client
