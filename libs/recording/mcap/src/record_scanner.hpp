#pragma once
// The records of a file in order from a given offset, for recovery: sequential, a record counts
// only when all of it lies within the file, and none of the file's own offsets is used.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "byte_buffer.hpp"
#include "zarn/recording/mcap/error.hpp"

namespace zarn::recording::mcap {

struct ScannedRecord {
  std::uint8_t op = 0;
  std::uint64_t offset = 0;
  ByteBuffer raw;  // opcode, length and body
  std::span<const std::uint8_t> body() const { return raw.bytes().subspan(9); }
};

class RecordScanner {
 public:
  RecordScanner(int fd, std::string path, std::uint64_t size, std::uint64_t offset)
      : fd_(fd), path_(std::move(path)), size_(size), offset_(offset) {}

  // The record at the current offset, and the offset moves past it; nothing when the file ends
  // before the record does.
  std::expected<std::optional<ScannedRecord>, Error> next();
  // Up to `n` bytes at `offset` (fewer where the file ends).
  std::expected<ByteBuffer, Error> read(std::uint64_t offset, std::uint64_t n) const;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
  std::uint64_t offset_;
};

// Bounded little-endian reads from a record body; any read past the end makes ok() false.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::span<const std::uint8_t> bytes(std::uint64_t n);
  std::string_view str();
  // A Map<string,string>: its byte count must be filled exactly by whole pairs.
  bool skip_string_map();
  bool ok() const { return ok_; }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::uint64_t take(std::size_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace zarn::recording::mcap
