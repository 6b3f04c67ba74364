/*
 * Converts between raw bytes and the structures of the flash-log export: the head, chunk requests,
 * chunk replies and the log records inside them. A reply is first unwrapped by decode_byte_list
 * and then given to the head or chunk parser; the chunk data are finally split by FlashLogRecords.
 * The parsers do no I/O and return views into the caller's buffer, which must outlive the results.
 * Numbers have the low byte first, except the length prefix of a byte list, which is a varint.
 */
#include "zarn/sdk/log/flash_export.hpp"

#include "zarn/sdk/log/file_writer.hpp"

namespace zarn::sdk::log {
namespace {

// The caller must make sure four bytes are there. 78 56 34 12 gives 0x12345678.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Status (1), session id (4), offset (4) and length (2).
constexpr std::size_t kEchoHeaderLen = 11;

}  // namespace

std::string FlashExportError::message() const {
  switch (kind) {
    case FlashExportErrorKind::Sdk: return "sdk: " + sdk.to_string();
    case FlashExportErrorKind::Io: return "io: " + cause;
    case FlashExportErrorKind::SnapshotRetriesExhausted: return "snapshot invalidated, exceeded retry budget";
    case FlashExportErrorKind::OffsetOutOfRange: return "device returned offset out of range";
    case FlashExportErrorKind::DeviceError: return "device returned generic device error";
    case FlashExportErrorKind::Malformed: return "malformed head/chunk payload";
    case FlashExportErrorKind::ExportAlreadyRunning:
      return "another flash-log export is running on this device; retry once it finishes";
    case FlashExportErrorKind::NotSupported: return "device does not support flash log export";
    case FlashExportErrorKind::Interrupted: return "interrupted";
  }
  return "malformed head/chunk payload";
}

// Accepts three forms: status 0 followed by data, without an echo; a nonzero status with the
// echoed request and data; and a lone nonzero status byte other than OK. Anything else is
// malformed, such as a nonzero status with 2 to 10 bytes in all.
std::expected<FlashLogChunk, FlashExportError> parse_flash_log_chunk(std::span<const std::uint8_t> reply) {
  const FlashExportError malformed{FlashExportErrorKind::Malformed, {}};
  if (reply.empty()) return std::unexpected(malformed);
  const std::uint8_t status = reply[0];
  // Zero is turned into kFlashChunkStatusOk, so callers test one value for success whichever form
  // arrived.
  if (status == 0) return FlashLogChunk{std::nullopt, kFlashChunkStatusOk, reply.subspan(1)};
  if (reply.size() < kEchoHeaderLen) {
    if (reply.size() == 1 && status != kFlashChunkStatusOk) return FlashLogChunk{std::nullopt, status, {}};
    return std::unexpected(malformed);
  }
  const FlashLogEcho echo{get_u32(&reply[1]), get_u32(&reply[5]),
                          static_cast<std::uint16_t>(reply[9] | (reply[10] << 8))};
  return FlashLogChunk{echo, status, reply.subspan(kEchoHeaderLen)};
}

// Returns nothing when the rest is shorter than a header or than the record it announces. rest_
// then stays where it was, which lets the caller keep the unfinished tail and complete it with
// later bytes.
std::optional<FlashLogRecord> FlashLogRecords::next() {
  if (rest_.size() < kDeviceLogRecordHeaderLen) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(rest_[8] | (rest_[9] << 8));
  if (rest_.size() < kDeviceLogRecordHeaderLen + n) return std::nullopt;
  std::uint64_t ts = 0;
  for (int i = 7; i >= 0; --i) ts = (ts << 8) | rest_[i];
  FlashLogRecord record{ts, rest_.subspan(kDeviceLogRecordHeaderLen, n)};
  rest_ = rest_.subspan(kDeviceLogRecordHeaderLen + n);
  return record;
}

// The length comes in groups of 7 bits, lowest first, with the top bit set on all but the last
// byte. AC 02 gives 0x2C + (2 << 7) = 300, and exactly 300 bytes must follow.
std::optional<std::span<const std::uint8_t>> decode_byte_list(std::span<const std::uint8_t> reply) {
  std::uint64_t n = 0;
  std::size_t at = 0;
  for (int shift = 0;; shift += 7) {
    // Stops at the end of the input, or after ten bytes that all ask for another one.
    if (shift >= 64 || at >= reply.size()) return std::nullopt;
    const std::uint8_t b = reply[at++];
    n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (n != reply.size() - at) return std::nullopt;
  return reply.subspan(at);
}

std::optional<FlashLogHead> parse_flash_log_head(std::span<const std::uint8_t> content) {
  if (content.size() != kFlashLogHeadLen) return std::nullopt;
  return FlashLogHead{get_u32(&content[0]), get_u32(&content[4])};
}

// Same field order as the echo in a chunk reply, so the two can be compared. An offset of 1024
// becomes 00 04 00 00.
std::array<std::uint8_t, 10> encode_flash_log_chunk_request(const FlashLogEcho& request) {
  std::array<std::uint8_t, 10> req{};
  for (int i = 0; i < 4; ++i) {
    req[i] = static_cast<std::uint8_t>(request.session_id >> (8 * i));
    req[4 + i] = static_cast<std::uint8_t>(request.offset >> (8 * i));
  }
  req[8] = static_cast<std::uint8_t>(request.length);
  req[9] = static_cast<std::uint8_t>(request.length >> 8);
  return req;
}

}  // namespace zarn::sdk::log
