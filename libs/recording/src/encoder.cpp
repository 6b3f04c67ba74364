// The MCAP container side of a recording, over the writer: every message goes through here, counted.
#include "zarn/recording/encoder.hpp"

#include <fmt/format.h>

#include <numeric>
#include <system_error>
#include <unordered_map>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema_registry.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::recording {
namespace {

namespace log = rt::log;
constexpr std::string_view kEncoderTarget = "zarn_recording::encoder";

mcap::Compression writer_compression(RecordingCompression c) {
  switch (c) {
    case RecordingCompression::Lz4: return mcap::Compression::Lz4;
    case RecordingCompression::Zstd: return mcap::Compression::Zstd;
    case RecordingCompression::None: return mcap::Compression::None;
  }
  return mcap::Compression::None;
}

// The 64-bit zero sets the type std::accumulate adds in; a plain 0 would make the running total an
// int.
std::uint64_t sum(const mcap::ChannelCounts& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                         [](std::uint64_t a, const auto& kv) { return a + kv.second; });
}

// An id that is absent counts as zero, so a channel without messages needs no entry of its own.
std::uint64_t channel_count_of(const mcap::ChannelCounts& counts, std::uint16_t id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::uint64_t McapEncoder::lost_total() const { return sum(lost_); }

// A full disk is told apart from every other write failure; messages a failed chunk took are moved to the lost.
RecordingError McapEncoder::writer_error(const mcap::Error& e) {
  // Losses add up over successive failures. Errors from an open writer have to pass through here,
  // since check_message_counts subtracts lost_ from what was accepted and would report a mismatch
  // if a loss went unrecorded.
  for (const auto& [channel, n] : e.lost) lost_[channel] += n;
  if (e.code == mcap::ErrorCode::NoSpace) {
    return RecordingError::of(RecordingErrorKind::DiskFull,
                              fmt::format("no space left on device while writing {}", path_.string()));
  }
  return RecordingError::of(RecordingErrorKind::McapWrite, e.message());
}

// A file that can't be created is reported as Io with the system's cause where there is one; other
// setup failures become McapWrite. No encoder exists yet at this point, so these errors are built
// directly and not through writer_error.
std::expected<McapEncoder, RecordingError> create_mcap_writer(const std::filesystem::path& path,
                                                              RecordingCompression compression,
                                                              std::uint64_t chunk_size,
                                                              std::shared_ptr<const mcap::FileHooks> hooks) {
  mcap::Options options;
  options.compression = writer_compression(compression);
  options.chunk_size = chunk_size;
  options.placement = mcap::InPlace{};
  options.max_chunk_age = std::chrono::seconds(1);
  options.sync_interval = std::chrono::seconds(1);
  options.hooks = std::move(hooks);
  auto writer = mcap::Writer::create(path, options);
  if (!writer) {
    const auto& e = writer.error();
    if (e.code == mcap::ErrorCode::CreateFailed) {
      const std::string cause = e.cause ? e.cause.message() : e.message();
      log::error(kEncoderTarget, "failed to create MCAP file at {}: {}", path.string(), cause);
      return std::unexpected(RecordingError::of(RecordingErrorKind::Io, cause));
    }
    log::error(kEncoderTarget, "failed to initialize MCAP writer: {}", e.message());
    return std::unexpected(RecordingError::of(RecordingErrorKind::McapWrite, e.message()));
  }
  return McapEncoder(std::move(*writer), path);
}

// The returned view points into a function-local static map that is never changed after its first
// use, so it stays valid until static destruction and callers need no copy. An id the registry
// doesn't have gives nullopt.
std::optional<std::string_view> schema_registry_lookup(std::uint16_t schema_id) {
  // Compact JSON of every document, made once: each channel's Schema record carries one.
  static const auto texts = [] {
    std::unordered_map<std::uint16_t, std::string> out;
    for (const auto& [id, document] : core::schemas::build_schema_registry()) out.emplace(id, core::json::dump(document));
    return out;
  }();
  auto it = texts.find(schema_id);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

std::expected<std::uint16_t, RecordingError> mcap_register_channel(McapEncoder& enc, std::string_view topic,
                                                                   std::string_view schema_encoding,
                                                                   std::string_view schema_text) {
  // Schema and channel share one name with a leading slash: "imu" becomes "/imu", while "/imu"
  // stays as it is.
  const std::string name = topic.starts_with('/') ? std::string(topic) : "/" + std::string(topic);
  auto schema = enc.writer_.add_schema(name, schema_encoding, mcap::bytes_of(schema_text));
  if (!schema) {
    log::error(kEncoderTarget, "failed to add schema for topic '{}': {}", name, schema.error().message());
    return std::unexpected(enc.writer_error(schema.error()));
  }
  // The schema has to be added first, because the channel refers to it by the id just returned. If
  // this step fails, the schema already added is not taken back.
  auto channel = enc.writer_.add_channel(*schema, name, "json");
  if (!channel) {
    log::error(kEncoderTarget, "failed to add channel for topic '{}': {}", name, channel.error().message());
    return std::unexpected(enc.writer_error(channel.error()));
  }
  log::debug(kEncoderTarget, "registered channel '{}' with channel_id={}, schema_id={}", name, *channel, *schema);
  return *channel;
}

std::expected<void, RecordingError> mcap_write_metadata(McapEncoder& enc, std::string_view name,
                                                        const mcap::StringMap& entries) {
  if (auto ok = enc.writer_.write_metadata(name, entries); !ok) {
    log::error(kEncoderTarget, "failed to write metadata '{}': {}", name, ok.error().message());
    return std::unexpected(enc.writer_error(ok.error()));
  }
  log::debug(kEncoderTarget, "wrote metadata '{}' with {} entries", name, entries.size());
  return {};
}

std::expected<void, RecordingError> mcap_write_message(McapEncoder& enc, std::uint16_t channel_id,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       std::span<const std::uint8_t> data) {
  // The sequence number is the count of messages accepted so far over all channels, cut to 32
  // bits. Writes to channels 1, 2, 1 get 0, 1, 2, so one channel's numbers may have gaps. A failed
  // write doesn't advance the count, and the next message reuses its number.
  mcap::Message m{channel_id, static_cast<std::uint32_t>(enc.messages_written_), log_time, publish_time, data};
  if (auto ok = enc.writer_.write_message(m); !ok) {
    log::error(kEncoderTarget, "failed to write message to channel {} at log_time={}: {}", channel_id, log_time,
               ok.error().message());
    return std::unexpected(enc.writer_error(ok.error()));
  }
  // The total and the per-channel count move together, and only after the writer took the message;
  // check_message_counts relies on both. A message accepted here can still be lost later, when its
  // chunk fails, and is then subtracted through lost_.
  ++enc.messages_written_;
  ++enc.accepted_[channel_id];
  return {};
}

// A flush can fail on messages that were accepted long before, so its error also goes through
// writer_error to record the losses.
std::expected<void, RecordingError> mcap_flush_due(McapEncoder& enc, std::chrono::steady_clock::time_point now) {
  if (auto ok = enc.writer_.flush_due(now); !ok) return std::unexpected(enc.writer_error(ok.error()));
  return {};
}

// Compares the writer's statistics with the encoder's own counts, in total and by channel. With 10
// messages accepted and 3 lost, the writer must report 7, both as its total and as the sum over
// its channels.
std::expected<void, RecordingError> check_message_counts(const mcap::Statistics& stats,
                                                         std::uint64_t messages_written,
                                                         const mcap::ChannelCounts& accepted,
                                                         const mcap::ChannelCounts& lost) {
  const std::uint64_t kept = messages_written - sum(lost);
  bool agree = stats.message_count == kept && sum(stats.channel_message_counts) == kept;
  for (const auto& [id, n] : accepted) agree = agree && channel_count_of(stats.channel_message_counts, id) == n - channel_count_of(lost, id);
  // The loop above covers the channels that accepted messages; this one catches an id the writer
  // reports but the encoder never counted.
  for (const auto& [id, n] : stats.channel_message_counts) agree = agree && accepted.contains(id);
  if (!agree) return std::unexpected(RecordingError::of(RecordingErrorKind::McapFinish, "writer message count mismatch"));
  return {};
}

// Takes the encoder by value, so nothing can be written through it afterwards. Losses recorded
// during the recording don't make the finish fail: they are allowed for in the count check and
// handed back in lost_in_write.
std::expected<FinishedMcap, RecordingError> finish_mcap_recording(McapEncoder enc) {
  auto stats = enc.writer_.finish();
  if (!stats) {
    log::error(kEncoderTarget, "failed to finish MCAP writer: {}", stats.error().message());
    return std::unexpected(enc.writer_error(stats.error()));
  }
  FinishedMcap out;
  // Walks the registered channels, not the counts, so a channel that received nothing still
  // appears in the result, with 0 messages.
  for (const auto& c : enc.writer_.channels()) {
    out.channels.push_back(ChannelMessageCount{c.topic, channel_count_of(stats->channel_message_counts, c.id), c.id});
  }
  if (auto ok = check_message_counts(*stats, enc.messages_written_, enc.accepted_, enc.lost_); !ok) {
    return std::unexpected(ok.error());
  }
  // The size is read after the writer has finished, so that it covers what finish() wrote. The
  // error_code overload reports a failure as a value where the other one would throw.
  std::error_code ec;
  const auto size = std::filesystem::file_size(enc.path_, ec);
  if (ec) {
    log::error(kEncoderTarget, "failed to read file size for {}: {}", enc.path_.string(), ec.message());
    return std::unexpected(RecordingError::of(RecordingErrorKind::Io, ec.message()));
  }
  out.size = size;
  out.messages = stats->message_count;
  out.lost_in_write = enc.lost_;
  log::info(kEncoderTarget, "MCAP recording finished: {} frames, {} bytes at {}", out.messages, out.size, enc.path_.string());
  return out;
}

}  // namespace zarn::recording
