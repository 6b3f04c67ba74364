#pragma once
// The one road to a recording's MCAP file: the writer, its path, the count of messages it accepted and, per
// channel, what it accepted and what a failed chunk took out of the file again, so that the finish can account
// for every message the file does not hold.
//
//   auto enc = create_mcap_writer("run/recording.mcap", RecordingCompression::Lz4, 4 << 20);
//   auto id = mcap_register_channel(*enc, "tf", "jsonschema", schema_registry_lookup(0x8004).value_or(...));
//   mcap_write_metadata(*enc, "recording_info", {{"channel_count", "1"}, ...});
//   mcap_write_message(*enc, *id, log_time, publish_time, bytes);   // sequence = messages written so far
//   auto done = finish_mcap_recording(std::move(*enc));             // size, messages, per-channel counts

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/recording/config.hpp"
#include "zarn/recording/error.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::recording {

struct FinishedMcap;

class McapEncoder {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t messages_written() const { return messages_written_; }
  // Messages the writer accepted, and those of them a failed chunk took with it, per channel id.
  const mcap::ChannelCounts& accepted() const { return accepted_; }
  const mcap::ChannelCounts& lost_in_write() const { return lost_; }
  std::uint64_t lost_total() const;

 private:
  McapEncoder(mcap::Writer writer, std::filesystem::path path) : writer_(std::move(writer)), path_(std::move(path)) {}
  friend std::expected<McapEncoder, RecordingError> create_mcap_writer(const std::filesystem::path&,
                                                                       RecordingCompression, std::uint64_t,
                                                                       std::shared_ptr<const mcap::FileHooks>);
  friend std::expected<std::uint16_t, RecordingError> mcap_register_channel(McapEncoder&, std::string_view,
                                                                            std::string_view, std::string_view);
  friend std::expected<void, RecordingError> mcap_write_metadata(McapEncoder&, std::string_view,
                                                                 const mcap::StringMap&);
  friend std::expected<void, RecordingError> mcap_write_message(McapEncoder&, std::uint16_t, std::uint64_t,
                                                                std::uint64_t, std::span<const std::uint8_t>);
  friend std::expected<FinishedMcap, RecordingError> finish_mcap_recording(McapEncoder);
  friend std::expected<void, RecordingError> mcap_flush_due(McapEncoder&, std::chrono::steady_clock::time_point);

  RecordingError writer_error(const mcap::Error& e);

  mcap::Writer writer_;
  std::filesystem::path path_;
  std::uint64_t messages_written_ = 0;
  mcap::ChannelCounts accepted_;
  mcap::ChannelCounts lost_;
};

struct ChannelMessageCount {
  std::string topic;
  std::uint64_t messages = 0;
  std::uint16_t channel_id = 0;
  friend bool operator==(const ChannelMessageCount&, const ChannelMessageCount&) = default;
};

struct FinishedMcap {
  std::uint64_t size = 0;
  std::uint64_t messages = 0;                 // in the file
  std::vector<ChannelMessageCount> channels;  // by channel id
  mcap::ChannelCounts lost_in_write;          // accepted, then lost with a chunk that could not be written
};

// Creates the file in place (exclusively: an existing file is an Io error and stays as it was), chunks closed
// at `chunk_size` bytes or 1 s of age, data synced at most every second. `hooks` are for tests.
std::expected<McapEncoder, RecordingError> create_mcap_writer(const std::filesystem::path& path,
                                                              RecordingCompression compression,
                                                              std::uint64_t chunk_size,
                                                              std::shared_ptr<const mcap::FileHooks> hooks = nullptr);
// The compact JSON Schema text of the id, from a map built once per process.
std::optional<std::string_view> schema_registry_lookup(std::uint16_t schema_id);
// One Schema (named for the topic) and one Channel record; a topic without a leading "/" gets one.
std::expected<std::uint16_t, RecordingError> mcap_register_channel(McapEncoder& enc, std::string_view topic,
                                                                   std::string_view schema_encoding,
                                                                   std::string_view schema_text);
std::expected<void, RecordingError> mcap_write_metadata(McapEncoder& enc, std::string_view name,
                                                        const mcap::StringMap& entries);
// A refused write takes no sequence number.
std::expected<void, RecordingError> mcap_write_message(McapEncoder& enc, std::uint16_t channel_id,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       std::span<const std::uint8_t> data);
std::expected<FinishedMcap, RecordingError> finish_mcap_recording(McapEncoder enc);
// Writes the open chunk once it is old enough (a quiet recording keeps nothing in memory for long).
std::expected<void, RecordingError> mcap_flush_due(McapEncoder& enc, std::chrono::steady_clock::time_point now);

// Whether the file's statistics hold exactly what the encoder accepted less what it lost: in total, summed over
// channels, and per channel. "writer message count mismatch" when not.
std::expected<void, RecordingError> check_message_counts(const mcap::Statistics& stats,
                                                         std::uint64_t messages_written,
                                                         const mcap::ChannelCounts& accepted,
                                                         const mcap::ChannelCounts& lost);

}  // namespace zarn::recording
