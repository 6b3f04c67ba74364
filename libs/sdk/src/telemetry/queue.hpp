#pragma once
// The on-disk queue: a directory of gzip files, each holding one or more events, named by the millisecond of
// writing. A file is written without a name (or, where the file system has no unnamed files, under a dot-prefixed
// temporary name) and given its final name once complete, so readers never see a part of a file; names starting
// with a dot are not queue files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

// The sum of the (compressed) sizes of the queue files that the size limit keeps.
inline constexpr std::uint64_t kQueueSizeLimit = 67'108'864;
// Temporary files older than this are left-overs of a writer that died; the size limit removes them.
inline constexpr std::chrono::hours kStalePendingAge{1};

enum class QueueErrc { CreateDirectory, CreateFile, NoUniqueName, Write, Read, Decode, List };

struct QueueError {
  QueueErrc code;
  std::string detail;

  std::string text() const;
};

// Shared, immutable: the queue directory.
class QueueHandle {
 public:
  explicit QueueHandle(std::filesystem::path dir)
      : dir_(std::make_shared<const std::filesystem::path>(std::move(dir))) {}
  const std::filesystem::path& dir() const { return *dir_; }

 private:
  std::shared_ptr<const std::filesystem::path> dir_;
};

// The decompressed content: a u64 record count, then per record its four texts, each a u64 length and the bytes
// (all little-endian).
std::vector<std::uint8_t> encode_queue_records(std::span<const AnalyticsEvent> records);
std::expected<std::vector<AnalyticsEvent>, QueueError> decode_queue_records(std::span<const std::uint8_t> bytes);

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t queue_clock_ms();

// Writes one file holding the records (at least one) and returns its path. The name is the millisecond text, or
// that text with "_1" ... "_99" when taken; it is never replaced.
std::expected<std::filesystem::path, QueueError> write_queue_file(const std::filesystem::path& dir,
                                                                  std::span<const AnalyticsEvent> records);
std::expected<std::filesystem::path, QueueError> write_queue_file_at(const std::filesystem::path& dir,
                                                                     std::span<const AnalyticsEvent> records,
                                                                     std::uint64_t millis);

// Writes the event as a file of its own; a failure is logged and the event dropped.
void enqueue_event(const QueueHandle& queue, const AnalyticsEvent& event);

// The regular files of the directory (symbolic links followed), temporary names left out, in ascending byte
// order of the path. A missing directory is an empty queue.
std::expected<std::vector<std::filesystem::path>, QueueError> list_queue_files(const std::filesystem::path& dir);

std::expected<std::vector<AnalyticsEvent>, QueueError> read_queue_file(const std::filesystem::path& path);

// Deletes the oldest files until the queue is within the limit, and temporary files older than kStalePendingAge.
std::expected<void, QueueError> enforce_queue_size_limit(const std::filesystem::path& dir,
                                                         std::uint64_t limit = kQueueSizeLimit);

}  // namespace zarn::sdk::telemetry
