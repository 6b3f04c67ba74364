#pragma once
// gzip streams (RFC 1952) through zlib: the default header, so no name, no comment and modification time 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarn::sdk::telemetry {

// Compresses the bytes into one gzip stream written to the open file as it is produced.
std::expected<void, std::string> gzip_to_file(int fd, std::span<const std::uint8_t> bytes, int level);

// The same stream in memory.
std::expected<std::vector<std::uint8_t>, std::string> gzip_bytes(std::span<const std::uint8_t> bytes, int level);

// Decompresses one gzip stream read from the file through a 32 KiB buffer; bytes after the stream are ignored.
std::expected<std::vector<std::uint8_t>, std::string> gunzip_file(const std::filesystem::path& path);

}  // namespace zarn::sdk::telemetry
