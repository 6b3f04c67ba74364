#pragma once
// Format logic shared by the flash-log exporters: one chunk reply, and the records inside reassembled flash data
// (the same layout as the device communication log file).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk::log {

enum class FlashExportErrorKind : std::uint8_t {
  Sdk,
  Io,
  SnapshotRetriesExhausted,
  OffsetOutOfRange,
  DeviceError,
  Malformed,
  ExportAlreadyRunning,
  NotSupported,
  Interrupted,  // the caller's stop check said to stop
};

struct FlashExportError {
  FlashExportErrorKind kind = FlashExportErrorKind::Malformed;
  std::string cause;  // Io: the I/O error's text
  SdkError sdk = {};  // Sdk: the failed GET or SET

  // A GET or SET of the export that failed.
  static FlashExportError from(SdkError e) { return {FlashExportErrorKind::Sdk, {}, std::move(e)}; }

  // "malformed head/chunk payload", "sdk: {cause}", ...
  std::string message() const;
};

struct FlashLogEcho {
  std::uint32_t session_id = 0;
  std::uint32_t offset = 0;
  std::uint16_t length = 0;

  friend bool operator==(const FlashLogEcho&, const FlashLogEcho&) = default;
};

inline constexpr std::uint8_t kFlashChunkStatusOk = 1;

struct FlashLogChunk {
  std::optional<FlashLogEcho> echo;
  std::uint8_t status = kFlashChunkStatusOk;
  std::span<const std::uint8_t> data;  // a view into the reply
};

std::expected<FlashLogChunk, FlashExportError> parse_flash_log_chunk(std::span<const std::uint8_t> reply);

// A GET reply's content: one postcard byte list with nothing after it (a view into the reply).
std::optional<std::span<const std::uint8_t>> decode_byte_list(std::span<const std::uint8_t> reply);

// The head of a device's snapshot: exactly 20 bytes, of which the u32 at 0 and the u32 at 4 are read.
struct FlashLogHead {
  std::uint32_t session_id = 0;
  std::uint32_t byte_count = 0;
};
inline constexpr std::size_t kFlashLogHeadLen = 20;
std::optional<FlashLogHead> parse_flash_log_head(std::span<const std::uint8_t> content);

// The 10-byte chunk request: session, offset, length, little-endian.
std::array<std::uint8_t, 10> encode_flash_log_chunk_request(const FlashLogEcho& request);

struct FlashLogRecord {
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> payload;
};

// Iterates the records of a byte view. next() returns nothing, and leaves the view as it stood, when the next
// record is incomplete, so an exporter can carry the rest over to the next chunk.
class FlashLogRecords {
 public:
  explicit FlashLogRecords(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::optional<FlashLogRecord> next();
  std::span<const std::uint8_t> remaining() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace zarn::sdk::log
