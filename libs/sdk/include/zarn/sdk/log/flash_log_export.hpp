#pragma once
// Reading a ZH2's flash log into a JSON Lines file: the head/chunk exchange with the device (echo check, resends,
// restarts after an invalidated snapshot), the records decoded as they arrive, and the file moved into place
// once complete.
//
//   auto path = sdk::log::export_flash_log(dev, {.directory = out_dir});
//   // out_dir/flash_ZH2K0001_2026-03-01_101500.jsonl, one line per record:
//   // {"timestamp_ms":1700000001234,"level":"Info","target":"zarn_fw::boot","message":"..."}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/log/flash_export.hpp"

namespace zarn::sdk::log {

// One record's payload: postcard {level varint 0 Trace .. 4 Error, target, message}.
struct FlashLogEntry {
  std::uint8_t level = 0;
  std::string target;
  std::string message;
  friend bool operator==(const FlashLogEntry&, const FlashLogEntry&) = default;
};

// Malformed for a level of 5 or more, a string that runs past the payload or one that is not UTF-8.
std::expected<FlashLogEntry, FlashExportError> decode_flash_log_entry(std::span<const std::uint8_t> payload);

// "Trace", "Debug", "Info", "Warn", "Error".
std::string_view flash_log_level_name(std::uint8_t level);

// The compact JSON line of one record, ended by a newline: keys timestamp_ms, level, target, message; UTF-8 kept,
// '"', '\' and control characters escaped.
std::string flash_log_line(std::uint64_t timestamp_ms, const FlashLogEntry& entry);

// Applied to each entry's target and message before they are written (a support bundle redacts them).
using FlashLogTextFilter = std::function<std::string(std::string_view)>;

// Turns chunks of log data into lines: whole records are written as they complete, the incomplete tail waits for
// the next chunk. A record that does not decode is skipped with a warning.
class FlashLogLineWriter {
 public:
  // Writes one line; the error is the system's text.
  using Sink = std::function<std::expected<void, std::string>(std::string_view line)>;

  explicit FlashLogLineWriter(Sink sink, FlashLogTextFilter filter = {})
      : sink_(std::move(sink)), filter_(std::move(filter)) {}

  // Io with the first write error of the chunk; records after it are consumed but not written.
  std::expected<void, FlashExportError> write_chunk(std::span<const std::uint8_t> data);
  // Drops the carried-over bytes (a restart from offset 0).
  void reset() { carry_.clear(); }
  std::size_t lines() const { return lines_; }

 private:
  Sink sink_;
  FlashLogTextFilter filter_;
  std::vector<std::uint8_t> carry_;
  std::size_t lines_ = 0;
};

struct FlashExportOptions {
  // Where the export file goes; default_flash_log_dir() when absent.
  std::optional<std::filesystem::path> directory = {};
  FlashLogTextFilter filter = {};
  // Asked before every request to the device: true ends the export with Interrupted (nothing of it left).
  std::function<bool()> stop = {};
};

// Writes "flash_<sn>_<%Y-%m-%d_%H%M%S>.jsonl" (or "...-N.jsonl" on a clash) into the directory and returns its
// path. Requests go out one at a time: GET "flash_log.head", then per chunk SET "flash_log.chunk_req" and GET
// "flash_log.chunk". On failure neither the reserved export file nor its temporary file is left behind.
std::expected<std::filesystem::path, FlashExportError> export_flash_log(const Device& device,
                                                                        const FlashExportOptions& options = {});

}  // namespace zarn::sdk::log
