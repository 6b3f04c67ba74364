#pragma once
// What goes into an MCAP file and what the writer reports about it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::recording::mcap {

enum class Compression : std::uint8_t { None, Lz4, Zstd };

// The file is written beside the target under a temporary name and moved over it by finish(): a
// reader never finds a half-written file at the target.
struct TemporaryName {};
// The file is written at its own name, created exclusively (an existing file or link there is
// refused) with `mode` less the umask. It always ends on a whole chunk on disk; recover() completes
// it when the writer never finished.
struct InPlace {
  unsigned mode = 0666;
};
using Placement = std::variant<TemporaryName, InPlace>;

enum class SyncKind : std::uint8_t { Data, File, Directory };

// Stand-ins in front of the writer's file-system calls, for tests. Each is called before its call
// and returns 0 to let it go ahead or an errno value that the call then fails with. `sync` may be
// called from the writer's sync thread.
struct FileHooks {
  std::function<int(std::uint64_t offset, std::uint64_t length)> write;
  std::function<int(std::uint64_t offset, std::uint64_t length)> reserve;
  std::function<int(SyncKind kind)> sync;
};

struct Options {
  Compression compression = Compression::Zstd;
  // A chunk is closed once its uncompressed records reach this many bytes (0: one message per chunk).
  std::uint64_t chunk_size = 1024 * 1024;
  Placement placement = TemporaryName{};
  // A chunk is also closed once its first message is this old (0: no age limit), by the next
  // write_message or flush_due, so that a quiet channel keeps nothing in memory.
  std::chrono::nanoseconds max_chunk_age{0};
  // After a chunk is written the file's data is synced (on a thread of the writer's own) when this
  // much time has passed since the last sync (0: only finish() syncs).
  std::chrono::nanoseconds sync_interval{0};
  std::shared_ptr<const FileHooks> hooks = nullptr;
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

// Messages per channel id, for example those a failed chunk took with it.
using ChannelCounts = std::map<std::uint16_t, std::uint64_t>;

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
  ChannelCounts channel_message_counts;  // channels with at least one message

  friend bool operator==(const Statistics&, const Statistics&) = default;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zarn::recording::mcap
