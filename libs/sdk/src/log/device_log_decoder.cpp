#include "zarn/sdk/log/device_log_decoder.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "zarn/sdk/log/defmt/rzcobs.hpp"

namespace zarn::sdk::log {
namespace {

DeviceLogDecoderError error(DeviceLogDecoderErrorKind kind, std::string detail = {}) {
  DeviceLogDecoderError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return bytes;
}

}  // namespace

std::string DeviceLogDecoderError::message() const {
  switch (kind) {
    case DeviceLogDecoderErrorKind::ReadElf: return "failed to read ELF file " + path.string() + ": " + detail;
    case DeviceLogDecoderErrorKind::ParseElf: return "failed to parse ELF: " + detail;
    case DeviceLogDecoderErrorKind::NoDefmtData: return "ELF file does not contain defmt data";
    case DeviceLogDecoderErrorKind::Rzcobs: return "rzcobs decode error";
    case DeviceLogDecoderErrorKind::Defmt: return "defmt decode error: " + std::string(defmt::to_string(decode));
  }
  return "defmt decode error";
}

std::expected<DeviceLogDecoder, DeviceLogDecoderError> load_elf_decoder(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    auto e = error(DeviceLogDecoderErrorKind::ReadElf, bytes.error());
    e.path = path;
    return std::unexpected(e);
  }
  auto table = defmt::Table::from_elf(*bytes);
  if (!table) return std::unexpected(error(DeviceLogDecoderErrorKind::ParseElf, table.error()));
  if (!*table) return std::unexpected(error(DeviceLogDecoderErrorKind::NoDefmtData));
  return DeviceLogDecoder(std::move(**table));
}

std::expected<DeviceLogEntry, DeviceLogDecoderError> decode_log_entry(const DeviceLogDecoder& decoder,
                                                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> decoded;
  std::span<const std::uint8_t> frame = data;
  if (decoder.table().encoding() == defmt::Encoding::Rzcobs) {
    // The frame is the chunk between delimiters: skip leading zeros, stop at the next one.
    std::size_t start = 0;
    while (start < data.size() && data[start] == 0) ++start;
    std::size_t end = start;
    while (end < data.size() && data[end] != 0) ++end;
    auto plain = defmt::rzcobs_decode(data.subspan(start, end - start));
    if (!plain) return std::unexpected(error(DeviceLogDecoderErrorKind::Rzcobs));
    decoded = std::move(*plain);
    frame = decoded;
  }
  auto result = defmt::decode_frame(decoder.table(), frame);
  if (!result) {
    auto e = error(DeviceLogDecoderErrorKind::Defmt);
    e.decode = result.error();
    return std::unexpected(e);
  }
  DeviceLogEntry entry;
  if (result->frame.level) entry.level = defmt::level_name(*result->frame.level);
  entry.message = std::move(result->frame.message);
  entry.timestamp = result->frame.timestamp_value;
  return entry;
}

}  // namespace zarn::sdk::log
