#pragma once
// The device wire frame: an 18-byte header, a payload and a CRC-16 trailer.
// Pure functions over caller-supplied bytes; nothing here allocates or keeps state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zarn/core/fixed_bytes.hpp"

namespace zarn::core {

inline constexpr std::uint8_t kFrameMagic = 0x5A;
inline constexpr std::uint8_t kFrameVersion = 0x10;  // protocol version 1 in the high nibble
inline constexpr std::size_t kFrameHeaderLen = 18;
inline constexpr std::size_t kFrameCrcLen = 2;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderLen + kFrameCrcLen;
inline constexpr std::size_t kMaxFrameLen = 1500;
inline constexpr std::size_t kMaxWirePayload = kMaxFrameLen - kFrameOverhead;  // 1480
inline constexpr std::size_t kFramePayloadCapacity = 1500;
inline constexpr std::size_t kSmallFramePayloadCapacity = 64;

enum class FrameError : std::uint8_t {
  BufferTooSmall,
  InsufficientData,
  InvalidMagic,
  UnsupportedVersion,
  ChecksumError,
  PayloadTooLarge,
  SerializeError,
  DeserializeError,
};

// Fixed display text ("Buffer too small", ...).
std::string_view to_string(FrameError e);
// Debug form: the variant name ("BufferTooSmall", ...).
std::string_view debug_name(FrameError e);

struct WireFrameHeader {
  std::uint8_t magic = kFrameMagic;
  std::uint8_t version = kFrameVersion;
  std::uint8_t msg_type = 0;
  std::uint8_t flags = 0;  // bit 0: retransmitted request
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  std::uint8_t reserved0 = 0;
  std::uint8_t reserved1 = 0;
  std::uint16_t node_id = 0;
  std::uint16_t payload_len = 0;

  friend bool operator==(const WireFrameHeader&, const WireFrameHeader&) = default;
};

template <std::size_t Capacity>
struct BasicWireFrame {
  WireFrameHeader header;
  FixedBytes<Capacity> payload;

  friend bool operator==(const BasicWireFrame&, const BasicWireFrame&) = default;
};

// The general frame (what decode_frame produces and the request builders fill).
using WireFrame = BasicWireFrame<kFramePayloadCapacity>;
// The small form that carries the stream layer's control requests.
using SmallWireFrame = BasicWireFrame<kSmallFramePayloadCapacity>;

std::expected<WireFrameHeader, FrameError> parse_frame_header(std::span<const std::uint8_t> data);
std::expected<std::size_t, FrameError> write_frame_header(const WireFrameHeader& header,
                                                          std::span<std::uint8_t> out);

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);

// The frame checksum: CRC-16/CCITT-FALSE of the first len-2 bytes followed by two zero bytes (the CRC slot is never read).
// Returns 0 when len < 2.
std::uint16_t frame_crc16(std::span<const std::uint8_t> data, std::size_t len);

// Writes the whole frame; sets header.payload_len to the payload size. Returns payload size + 20.
std::expected<std::size_t, FrameError> encode_frame(WireFrame& frame, std::span<std::uint8_t> out);
std::expected<std::size_t, FrameError> encode_frame(SmallWireFrame& frame, std::span<std::uint8_t> out);

std::expected<WireFrame, FrameError> decode_frame(std::span<const std::uint8_t> data);

std::expected<void, FrameError> frame_set_payload(WireFrame& frame, std::span<const std::uint8_t> bytes);
std::expected<void, FrameError> frame_set_payload(SmallWireFrame& frame, std::span<const std::uint8_t> bytes);
std::expected<void, FrameError> frame_append_payload(WireFrame& frame, std::span<const std::uint8_t> bytes);
std::expected<void, FrameError> frame_append_payload(SmallWireFrame& frame,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace zarn::core
