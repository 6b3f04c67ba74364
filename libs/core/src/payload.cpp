/*
 * Encodes and decodes the small payload headers: request descriptors, reply prefixes and stream
 * prefixes. Fixed layouts store 16-bit and 64-bit fields low byte first, and each function checks
 * the buffer length before touching a byte. Request descriptors also have a postcard form, whose
 * fields must be read in the order they were written.
 */
#include "zarn/core/payload.hpp"

#include <limits>

namespace zarn::core {
namespace {

// Bytes 0x34, 0x12 give 0x1234; the caller must have checked that two bytes are there.
std::uint16_t get_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_le(std::uint8_t* p, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void write_postcard(PostcardWriter& w, const RequestDescriptor& d) {
  w.put_u8(d.kind);
  w.put_varint(d.reserved);
  w.put_varint(d.resource_id);
}

// Stops at the first field that fails, so d may then hold some new fields and some old ones.
bool read_postcard(PostcardReader& r, RequestDescriptor& d) {
  return r.get_u8(d.kind) && r.get_u16(d.reserved) && r.get_u16(d.resource_id);
}

std::expected<std::size_t, FrameError> write_request_descriptor(const RequestDescriptor& d,
                                                                std::span<std::uint8_t> out) {
  if (out.size() < kRequestDescriptorLen) return std::unexpected(FrameError::BufferTooSmall);
  out[0] = d.kind;
  put_le(out.data() + 1, d.reserved, 2);
  put_le(out.data() + 3, d.resource_id, 2);
  return kRequestDescriptorLen;
}

std::optional<ReplyStatus> parse_reply_status(std::span<const std::uint8_t> payload) {
  if (payload.size() < kReplyPrefixLen) return std::nullopt;
  return ReplyStatus{get_u16_le(payload.data()), payload[2]};
}

std::expected<ReplyStatus, FrameError> reply_status(std::span<const std::uint8_t> payload) {
  auto s = parse_reply_status(payload);
  if (!s) return std::unexpected(FrameError::DeserializeError);
  return *s;
}

std::optional<GetReplyPrefix> parse_get_reply_prefix(std::span<const std::uint8_t> payload) {
  if (payload.size() < kGetReplyPrefixLen) return std::nullopt;
  return GetReplyPrefix{get_u16_le(payload.data()), payload[2], get_u16_le(payload.data() + 3)};
}

// Empty both for a payload shorter than the prefix and for one that ends right after it;
// parse_get_reply_prefix tells the two apart.
std::span<const std::uint8_t> get_reply_value(std::span<const std::uint8_t> payload) {
  if (payload.size() < kGetReplyPrefixLen) return {};
  return payload.subspan(kGetReplyPrefixLen);
}

std::expected<std::size_t, FrameError> write_stream_prefix(const StreamDataPrefix& p, std::span<std::uint8_t> out) {
  if (out.size() < kStreamDataPrefixLen) return std::unexpected(FrameError::BufferTooSmall);
  put_le(out.data(), p.stream_id, 2);
  put_le(out.data() + 2, p.timestamp, 8);
  return kStreamDataPrefixLen;
}

std::optional<std::string> format_discovered_address(std::array<std::uint8_t, 4> ip, std::uint16_t data_port) {
  // Port 0 means there is no address to give.
  if (data_port == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(ip[i]);
  }
  out += ':';
  out += std::to_string(data_port);
  return out;
}

// Rounds up and saturates at 65535: total 10 with chunk 4 gives 2 + 1 = 3. An empty total still
// counts as one fragment, and a zero chunk is caught before the division.
std::uint16_t fragment_count(std::size_t total, std::size_t chunk) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (total == 0) return 1;
  if (chunk == 0) return kMax;
  const std::size_t count = total / chunk + (total % chunk != 0 ? 1 : 0);
  return static_cast<std::uint16_t>(count < kMax ? count : kMax);
}

}  // namespace zarn::core
