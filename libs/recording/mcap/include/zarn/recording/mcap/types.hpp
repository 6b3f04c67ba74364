#pragma once
// What goes into an MCAP file and what the writer reports about it.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zarn::recording::mcap {

enum class Compression : std::uint8_t { None, Lz4, Zstd };

struct Options {
  Compression compression = Compression::Zstd;
  // A chunk is closed once its uncompressed records reach this many bytes (0: one message per chunk).
  std::uint64_t chunk_size = 1024 * 1024;
};

// Keys are unique and stored in byte order, as the format wants for every map.
using StringMap = std::map<std::string, std::string>;

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;      // ns
  std::uint64_t publish_time = 0;  // ns
  std::span<const std::uint8_t> data;
};

struct Channel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;  // 0: no schema
  std::string topic;
  std::string message_encoding;
  StringMap metadata;
};

// The Statistics record: what the file holds, counted over every record that reached it.
struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;  // least log time, 0 without messages
  std::uint64_t message_end_time = 0;    // greatest log time
  std::map<std::uint16_t, std::uint64_t> channel_message_counts;  // channels with at least one message

  friend bool operator==(const Statistics&, const Statistics&) = default;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zarn::recording::mcap
