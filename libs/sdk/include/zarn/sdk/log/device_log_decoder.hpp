#pragma once
// The firmware-log decoder of a device-log session: the defmt table of the device's firmware ELF, and the
// decoding of one log frame's data into a level, a message and a timestamp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "zarn/sdk/log/defmt/decode.hpp"
#include "zarn/sdk/log/defmt/table.hpp"

namespace zarn::sdk::log {

enum class DeviceLogDecoderErrorKind : std::uint8_t {
  ReadElf,
  ParseElf,
  NoDefmtData,
  Rzcobs,
  Defmt,
};

struct DeviceLogDecoderError {
  DeviceLogDecoderErrorKind kind = DeviceLogDecoderErrorKind::Defmt;
  std::filesystem::path path;   // ReadElf
  std::string detail;           // ReadElf: the I/O error; ParseElf: the parser's error
  defmt::DecodeError decode = defmt::DecodeError::Malformed;  // Defmt

  // "failed to read ELF file {path}: {detail}", "failed to parse ELF: {detail}",
  // "ELF file does not contain defmt data", "rzcobs decode error", "defmt decode error: {UnexpectedEof|Malformed}".
  std::string message() const;
};

struct DeviceLogEntry {
  std::string level;    // "INFO", ...; empty for a frame without a level (println)
  std::string message;
  std::uint64_t timestamp = 0;  // the frame's defmt timestamp, 0 when the firmware sends none
};

class DeviceLogDecoder {
 public:
  explicit DeviceLogDecoder(defmt::Table table) : table_(std::move(table)) {}
  const defmt::Table& table() const { return table_; }

 private:
  defmt::Table table_;
};

std::expected<DeviceLogDecoder, DeviceLogDecoderError> load_elf_decoder(const std::filesystem::path& path);

// One frame's data as the device sent it: rzCOBS-encoded (a trailing 0x00 allowed) when the table says so.
std::expected<DeviceLogEntry, DeviceLogDecoderError> decode_log_entry(const DeviceLogDecoder& decoder,
                                                                      std::span<const std::uint8_t> data);

}  // namespace zarn::sdk::log
