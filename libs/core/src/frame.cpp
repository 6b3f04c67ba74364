/*
 * Turns wire frames into bytes and back: a fixed header, the payload, then a CRC over both.
 * Encoding and decoding share the little-endian helpers and frame_crc16, so both sides agree on
 * byte order and on what the checksum covers. The payload functions keep the header's length field
 * in step with the payload, and encoding sets it once more before writing. The templates hold the
 * logic once for both frame capacities, and the public overloads only forward to them.
 */
#include "zarn/core/frame.hpp"

#include <array>
#include <cstring>

namespace zarn::core {
namespace {

// Entry i is the CRC of the single byte i from a zero start, highest bit first, with polynomial
// 0x1021. For i = 1 the value 0x0100 shifts up to 0x8000 in seven rounds, and the eighth drops
// that bit and leaves 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

// The high byte of the CRC combined with the input byte picks the table entry, which replaces
// eight single-bit rounds; the outer cast drops the bits shifted above 16.
constexpr std::uint16_t crc_step(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

// Low byte first, whatever the host's byte order: 0x1234 is stored as 0x34 0x12.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const std::uint8_t* p) {
  // Each byte is widened before its shift; otherwise p[3] would shift as a signed int and could
  // reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

template <std::size_t Cap>
std::expected<std::size_t, FrameError> encode_any(BasicWireFrame<Cap>& frame, std::span<std::uint8_t> out) {
  const std::size_t n = frame.payload.size();
  const std::size_t total = n + kFrameOverhead;
  // Checked before anything is touched, so on this error both the frame and the output are as they
  // were.
  if (out.size() < total) return std::unexpected(FrameError::BufferTooSmall);
  // The length always comes from the payload itself, so a value the caller put in the header is
  // overwritten, in the caller's frame too.
  frame.header.payload_len = static_cast<std::uint16_t>(n);
  (void)write_frame_header(frame.header, out);
  if (n != 0) std::memcpy(out.data() + kFrameHeaderLen, frame.payload.data(), n);
  // Must follow the header and payload writes, since it reads them back from the output. The span
  // may be longer than the frame, so total marks where the frame ends.
  const std::uint16_t crc = frame_crc16(out, total);
  put_u16(out.data() + kFrameHeaderLen + n, crc);
  return total;
}

template <std::size_t Cap>
std::expected<void, FrameError> set_any(BasicWireFrame<Cap>& frame, std::span<const std::uint8_t> bytes) {
  // The old payload is dropped before the new one is tried, so a failure does not bring it back
  // and payload_len stays 0.
  frame.payload.clear();
  frame.header.payload_len = 0;
  if (!frame.payload.append(bytes)) return std::unexpected(FrameError::PayloadTooLarge);
  frame.header.payload_len = static_cast<std::uint16_t>(frame.payload.size());
  return {};
}

template <std::size_t Cap>
std::expected<void, FrameError> append_any(BasicWireFrame<Cap>& frame, std::span<const std::uint8_t> bytes) {
  // On failure payload_len keeps its earlier value.
  if (!frame.payload.append(bytes)) return std::unexpected(FrameError::PayloadTooLarge);
  frame.header.payload_len = static_cast<std::uint16_t>(frame.payload.size());
  return {};
}

}  // namespace

std::string_view to_string(FrameError e) {
  switch (e) {
    case FrameError::BufferTooSmall: return "Buffer too small";
    case FrameError::InsufficientData: return "Insufficient data";
    case FrameError::InvalidMagic: return "Invalid magic number";
    case FrameError::UnsupportedVersion: return "Unsupported protocol version";
    case FrameError::ChecksumError: return "Checksum error";
    case FrameError::PayloadTooLarge: return "Payload too large";
    case FrameError::SerializeError: return "Serialization error";
    case FrameError::DeserializeError: return "Deserialization error";
  }
  // Reached only by a value that is none of the cases above, such as one cast from an integer.
  return "Unknown frame error";
}

std::string_view debug_name(FrameError e) {
  switch (e) {
    case FrameError::BufferTooSmall: return "BufferTooSmall";
    case FrameError::InsufficientData: return "InsufficientData";
    case FrameError::InvalidMagic: return "InvalidMagic";
    case FrameError::UnsupportedVersion: return "UnsupportedVersion";
    case FrameError::ChecksumError: return "ChecksumError";
    case FrameError::PayloadTooLarge: return "PayloadTooLarge";
    case FrameError::SerializeError: return "SerializeError";
    case FrameError::DeserializeError: return "DeserializeError";
  }
  return "Unknown";
}

// Checks the size first because all later reads index into the data. It does not check that
// payload_len bytes follow; decode_frame does that.
std::expected<WireFrameHeader, FrameError> parse_frame_header(std::span<const std::uint8_t> data) {
  if (data.size() < kFrameHeaderLen) return std::unexpected(FrameError::InsufficientData);
  const std::uint8_t* p = data.data();
  if (p[0] != kFrameMagic) return std::unexpected(FrameError::InvalidMagic);
  // Only the high four bits must match; the low four may hold anything and are kept in h.version.
  if ((p[1] & 0xF0) != kFrameVersion) return std::unexpected(FrameError::UnsupportedVersion);
  WireFrameHeader h;
  h.magic = p[0];
  h.version = p[1];
  h.msg_type = p[2];
  h.flags = p[3];
  h.session_id = get_u32(p + 4);
  h.seq = get_u32(p + 8);
  // Reserved bytes are kept as read, so write_frame_header puts the same ones back.
  h.reserved0 = p[12];
  h.reserved1 = p[13];
  h.node_id = get_u16(p + 14);
  h.payload_len = get_u16(p + 16);
  return h;
}

std::expected<std::size_t, FrameError> write_frame_header(const WireFrameHeader& h, std::span<std::uint8_t> out) {
  if (out.size() < kFrameHeaderLen) return std::unexpected(FrameError::BufferTooSmall);
  std::uint8_t* p = out.data();
  p[0] = h.magic;
  p[1] = h.version;
  p[2] = h.msg_type;
  p[3] = h.flags;
  put_u32(p + 4, h.session_id);
  put_u32(p + 8, h.seq);
  p[12] = h.reserved0;
  p[13] = h.reserved1;
  put_u16(p + 14, h.node_id);
  put_u16(p + 16, h.payload_len);
  return kFrameHeaderLen;
}

// Passing an earlier result as crc continues it, so data can be summed in pieces. Started from
// 0xFFFF, the ASCII text 123456789 gives 0x29B1.
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data, std::uint16_t crc) {
  for (std::uint8_t byte : data) crc = crc_step(crc, byte);
  return crc;
}

// The last kFrameCrcLen bytes count as zeros whatever they hold, so the result is the same before
// and after the CRC is stored there. A len beyond the data is cut to its size, and one too short
// for the CRC gives 0.
std::uint16_t frame_crc16(std::span<const std::uint8_t> data, std::size_t len) {
  len = std::min(len, data.size());
  if (len < kFrameCrcLen) return 0;
  constexpr std::uint8_t kZeroSlot[kFrameCrcLen] = {0, 0};
  return crc16_ccitt_false(kZeroSlot, crc16_ccitt_false(data.first(len - kFrameCrcLen)));
}

std::expected<std::size_t, FrameError> encode_frame(WireFrame& frame, std::span<std::uint8_t> out) {
  return encode_any(frame, out);
}
std::expected<std::size_t, FrameError> encode_frame(SmallWireFrame& frame, std::span<std::uint8_t> out) {
  return encode_any(frame, out);
}

std::expected<WireFrame, FrameError> decode_frame(std::span<const std::uint8_t> data) {
  auto header = parse_frame_header(data);
  if (!header) return std::unexpected(header.error());
  const std::size_t n = header->payload_len;
  // The sum is done in size_t, so a large 16-bit length cannot wrap. Data beyond the frame's end
  // is ignored. As this comes before the limit check, an oversized length with too few bytes
  // reports InsufficientData.
  if (data.size() < n + kFrameOverhead) return std::unexpected(FrameError::InsufficientData);
  if (n > kMaxWirePayload) return std::unexpected(FrameError::PayloadTooLarge);
  if (get_u16(data.data() + kFrameHeaderLen + n) != frame_crc16(data, n + kFrameOverhead)) {
    return std::unexpected(FrameError::ChecksumError);
  }
  WireFrame frame;
  frame.header = *header;
  frame.payload.append(data.subspan(kFrameHeaderLen, n));
  return frame;
}

std::expected<void, FrameError> frame_set_payload(WireFrame& f, std::span<const std::uint8_t> b) { return set_any(f, b); }
std::expected<void, FrameError> frame_set_payload(SmallWireFrame& f, std::span<const std::uint8_t> b) {
  return set_any(f, b);
}
std::expected<void, FrameError> frame_append_payload(WireFrame& f, std::span<const std::uint8_t> b) {
  return append_any(f, b);
}
std::expected<void, FrameError> frame_append_payload(SmallWireFrame& f, std::span<const std::uint8_t> b) {
  return append_any(f, b);
}

}  // namespace zarn::core
