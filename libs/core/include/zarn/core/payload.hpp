#pragma once
// The fixed heads of request and reply payloads, the postcard payload instances and the
// fragment-count rule. Everything past these heads is a postcard value (postcard.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zarn/core/frame.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::core {

// The head of a resource request. A GET sends it postcard-encoded as its whole payload; a SET sends
// it in the fixed 5-byte form of write_request_descriptor, followed by the value.
struct RequestDescriptor {
  std::uint8_t kind = 1;
  std::uint16_t reserved = 0;
  std::uint16_t resource_id = 0;

  friend bool operator==(const RequestDescriptor&, const RequestDescriptor&) = default;
};

void write_postcard(PostcardWriter& w, const RequestDescriptor& d);
bool read_postcard(PostcardReader& r, RequestDescriptor& d);

inline constexpr std::size_t kRequestDescriptorLen = 5;
inline constexpr std::size_t kReplyPrefixLen = 3;
inline constexpr std::size_t kGetReplyPrefixLen = 5;
inline constexpr std::size_t kStreamDataPrefixLen = 10;

// Writes kind, reserved (u16 LE) and resource_id (u16 LE) at the start of `out`; returns 5.
// A shorter buffer gets nothing written and BufferTooSmall.
std::expected<std::size_t, FrameError> write_request_descriptor(const RequestDescriptor& d,
                                                                std::span<std::uint8_t> out);

// The 3-byte head of every reply: status (u16 LE) and the device's protocol version byte.
struct ReplyStatus {
  std::uint16_t status = 0;
  std::uint8_t version = 0;

  friend bool operator==(const ReplyStatus&, const ReplyStatus&) = default;
};

// None when the payload is shorter than 3 bytes.
std::optional<ReplyStatus> parse_reply_status(std::span<const std::uint8_t> payload);
// The result form used by request operations: a missing prefix is DeserializeError.
std::expected<ReplyStatus, FrameError> reply_status(std::span<const std::uint8_t> payload);

// The 5-byte head of a GET reply: the reply head, then a u16 LE the host does not interpret.
struct GetReplyPrefix {
  std::uint16_t status = 0;
  std::uint8_t version = 0;
  std::uint16_t extra = 0;

  friend bool operator==(const GetReplyPrefix&, const GetReplyPrefix&) = default;
};

// None when the payload is shorter than 5 bytes, whatever its status says.
std::optional<GetReplyPrefix> parse_get_reply_prefix(std::span<const std::uint8_t> payload);
// The resource value of a GET reply: everything from offset 5 (empty for a shorter payload).
std::span<const std::uint8_t> get_reply_value(std::span<const std::uint8_t> payload);

// The head of stream data that the host sends: stream_id (u16 LE) and timestamp (u64 LE).
struct StreamDataPrefix {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const StreamDataPrefix&, const StreamDataPrefix&) = default;
};

// Writes the fixed 10-byte form at the start of `out`; returns 10. A shorter buffer gets nothing
// written and BufferTooSmall.
std::expected<std::size_t, FrameError> write_stream_prefix(const StreamDataPrefix& p, std::span<std::uint8_t> out);

// Postcard-encodes a payload value into a caller's buffer; any failure (chiefly a buffer too small)
// is SerializeError.
template <class T>
std::expected<std::size_t, FrameError> encode_postcard(const T& value, std::span<std::uint8_t> out) {
  auto n = serialize_postcard_into(value, out);
  if (!n) return std::unexpected(FrameError::SerializeError);
  return *n;
}

// Postcard-decodes one payload value from the start of the bytes; trailing bytes are ignored and
// any failure is DeserializeError.
template <class T>
std::expected<T, FrameError> decode_postcard(std::span<const std::uint8_t> in) {
  auto v = deserialize_postcard<T>(in);
  if (!v) return std::unexpected(FrameError::DeserializeError);
  return std::move(*v);
}

// The body of a reply after its 3-byte head. The status is not looked at here: callers check it
// first with parse_reply_status.
template <class T>
std::expected<T, FrameError> decode_reply_body(std::span<const std::uint8_t> payload) {
  if (payload.size() < kReplyPrefixLen) return std::unexpected(FrameError::BufferTooSmall);
  return decode_postcard<T>(payload.subspan(kReplyPrefixLen));
}

// "a.b.c.d:port" for a discovery reply's address and data port; none when the port is 0.
std::optional<std::string> format_discovered_address(std::array<std::uint8_t, 4> ip, std::uint16_t data_port);

// The number of fragments a message of `total` bytes needs in pieces of `chunk` bytes: 1 for an
// empty message, else total / chunk rounded up. A count that does not fit 16 bits, or a chunk of 0,
// gives 65535, which every caller refuses as too many fragments rather than sending a wrapped count.
std::uint16_t fragment_count(std::size_t total, std::size_t chunk);

}  // namespace zarn::core
