#pragma once
// gzip streams (RFC 1952) through zlib: the default header, so no name, no comment and modification time 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarn::sdk::telemetry {

inline constexpr int kMaxWindowBits = 15;

// The window and hash sizes of a stream: its whole input within the window, so that every match distance of the
// full window is still there, and a hash table in zlib's own proportion to the window (the full window's memory
// level is zlib's default, 8). A queue file of one event (a few hundred bytes) then needs some 10 KiB of state
// instead of 256 KiB, each page of which was faulted in, and a reset clears 2 KiB of hash heads instead of 64 KiB.
// The level is the caller's whatever the input.
struct DeflateShape {
  int window_bits = kMaxWindowBits;
  int mem_level = 8;
  bool operator==(const DeflateShape&) const = default;
};
DeflateShape deflate_shape_for(std::size_t input_size);

// Compresses the bytes into one gzip stream written to the open file as it is produced.
std::expected<void, std::string> gzip_to_file(int fd, std::span<const std::uint8_t> bytes, int level);

// The same stream in memory.
std::expected<std::vector<std::uint8_t>, std::string> gzip_bytes(std::span<const std::uint8_t> bytes, int level);

// Decompresses one gzip stream read from the file through a 32 KiB buffer; bytes after the stream are ignored.
std::expected<std::vector<std::uint8_t>, std::string> gunzip_file(const std::filesystem::path& path);

}  // namespace zarn::sdk::telemetry
