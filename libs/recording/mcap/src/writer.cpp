#include "zarn/recording/mcap/writer.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "byte_buffer.hpp"
#include "compressor_thread.hpp"
#include "crc32.hpp"
#include "output_file.hpp"
#include "records.hpp"
#include "summary.hpp"

namespace zarn::recording::mcap {
namespace {

constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();
// Keeps each Message Index within its u32 byte count.
constexpr std::size_t kMaxChunkMessages = kMaxField / 16;
// A chunk's records are laid end to end in one staging buffer and handed to the compressor's threads in
// pieces of about kFeedSize. Each piece follows the previous one in memory, which is LZ4's fast case (the
// previous block as a prefix, read in place). The buffer holds a whole chunk of ordinary records, so that
// the caller waits for the compressor only at the chunk's end; only when it is full (a chunk size past
// its bound, or a very large record) does the compressor keep a copy of what it still needs, and the
// buffer starts over once the compressor is done with it.
constexpr std::size_t kFeedSize = 60 * 1024;  // one LZ4 block (64 KiB) or a little less
constexpr std::size_t kMinStaging = 1024 * 1024;
constexpr std::size_t kMaxStaging = 64 * 1024 * 1024;
std::size_t staging_capacity(std::uint64_t chunk_size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(chunk_size + kFeedSize, kMinStaging, kMaxStaging));
}

// The reserve is topped up to cover this much more than it must, so that it is asked for about
// once per chunk rather than once per message.
constexpr std::uint64_t kMinReserveStep = 64 * 1024;
// Reserved on top of what finish() needs and given back by it, so that the caller's last small
// files (a run manifest) still find room on a full disk.
constexpr std::uint64_t kLeftForCaller = 64 * 1024;

// The chunk age as seen on the message path: the coarse clock costs a tenth of a precise read and
// lags it by at most one tick, so that a chunk closes at most that much after its age, never before.
// (The steady clock counts from the same origin.)
std::chrono::steady_clock::time_point coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::unexpected<Error> too_large(std::string_view what) {
  return std::unexpected(Error{ErrorCode::FieldTooLarge, std::string(what), {}, {}});
}

struct SchemaEntry {
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
};

}  // namespace

struct Writer::Impl {
  Impl(OutputFile f, const Options& o)
      : options(o),
        file(std::move(f)),
        compressor(o.compression),
        reserve_step(std::max<std::uint64_t>(compressor.bound(o.chunk_size), kMinReserveStep)) {}
  // The compressor's thread may still read the staged records.
  ~Impl() { (void)compressor.settle(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Options options;
  OutputFile file;
  CompressorThread compressor;
  const std::uint64_t reserve_step;  // see kMinReserveStep
  bool finished = false;
  bool out_of_space = false;  // from the first NoSpace on, only finish() writes (into the reserve)

  std::vector<SchemaEntry> schemas;  // id - 1
  std::vector<Channel> channels;     // id - 1
  // Records as stored in the data section, copied byte for byte into the summary.
  ByteBuffer schema_records;
  ByteBuffer channel_records;
  ByteBuffer chunk_index_records;  // the summary's, one per chunk written
  std::vector<MetadataIndexFields> metadata_indexes;
  Statistics stats;

  // The open chunk: its records so far are with the compressor but for staging[fed, size).
  bool chunk_open = false;
  ByteBuffer staging;
  std::size_t fed = 0;
  std::uint64_t chunk_bytes = 0;  // uncompressed size, staged bytes included
  std::uint64_t chunk_start_time = 0;
  std::uint64_t chunk_end_time = 0;
  std::size_t chunk_messages = 0;
  std::chrono::steady_clock::time_point chunk_opened_at{};
  std::vector<std::vector<MessageIndexEntry>> chunk_index;  // by channel id
  std::vector<std::uint16_t> chunk_channels;                // channels with messages in the chunk

  ByteBuffer scratch;  // the chunk's own fields, single records
  ByteBuffer indexes;  // the Message Index records after a chunk

  // Whether new records may still be written.
  std::expected<void, Error> usable() const {
    if (finished || out_of_space) [[unlikely]] return refused();
    return {};
  }
  [[gnu::cold]] std::unexpected<Error> refused() const {
    if (finished) return std::unexpected(Error{ErrorCode::Finished, file.written_path().string(), {}, {}});
    return std::unexpected(Error{ErrorCode::NoSpace, file.written_path().string(), {}, {}});
  }
  // A NoSpace from the file stops all writing but finish().
  std::expected<void, Error> noted(std::expected<void, Error> result) {
    if (!result && result.error().code == ErrorCode::NoSpace) out_of_space = true;
    return result;
  }

  SummaryParts summary_parts() const {
    return {schema_records.bytes(), channel_records.bytes(), chunk_index_records.bytes(), metadata_indexes, stats};
  }
  // What finish() would write now, with the open chunk grown by `more_records` bytes in
  // `more_messages` messages of channels not yet in it, and `more_bytes` on top.
  std::uint64_t room_needed(std::uint64_t more_records, std::size_t more_messages, std::uint64_t more_bytes) const {
    const std::size_t channels = chunk_channels.size() + more_messages;
    const std::uint64_t chunk = kRecordPrefix + 40 + 4 + compressor.bound(chunk_bytes + more_records) +
                                15 * channels + 16 * (chunk_messages + more_messages);
    return chunk + file_end_bound(summary_parts(), channels) + more_bytes;
  }
  // Keeps what finish() needs reserved past the end before a record is taken.
  std::expected<void, Error> ensure_room(std::uint64_t needed) {
    return noted(file.reserve(needed + kLeftForCaller, needed + kLeftForCaller + reserve_step));
  }
  bool chunk_due(std::chrono::steady_clock::time_point now) const {
    return chunk_open && options.max_chunk_age.count() > 0 && now - chunk_opened_at >= options.max_chunk_age;
  }

  std::expected<void, Error> write_record(ByteBuffer& record) { return file.append({record.bytes()}); }

  std::expected<void, Error> append_message(const Message& message);
  // keep_staging: the staged bytes stay where they are until the next feed (see kFeedSize).
  std::expected<void, Error> feed_staging(bool keep_staging);
  std::expected<void, Error> close_chunk();
  // Drops the open chunk after `error`, naming the messages it held.
  std::unexpected<Error> drop_chunk(Error error);
  void reset_chunk();
  std::expected<Statistics, Error> finish();
};

void Writer::Impl::reset_chunk() {
  chunk_open = false;
  (void)compressor.settle();  // done with the staged bytes before they are overwritten
  staging.clear();
  fed = 0;
  chunk_bytes = 0;
  for (const auto id : chunk_channels) chunk_index[id].clear();
  chunk_channels.clear();
  chunk_messages = 0;
  chunk_start_time = 0;
  chunk_end_time = 0;
}

std::expected<void, Error> Writer::Impl::append_message(const Message& message) {
  const std::size_t record_size = kRecordPrefix + 22 + message.data.size();
  if (auto ok = ensure_room(room_needed(record_size, 1, 0)); !ok) return ok;
  if (!chunk_open) {
    if (auto ok = compressor.begin(); !ok) return ok;
    chunk_open = true;
    if (options.max_chunk_age.count() > 0) chunk_opened_at = std::chrono::steady_clock::now();
  }
  if (staging.size() + record_size > staging.capacity()) {
    if (auto ok = feed_staging(false); !ok) return ok;
    if (auto ok = compressor.settle(); !ok) return drop_chunk(std::move(ok.error()));
    staging.clear();
    fed = 0;
    staging.reserve(record_size);  // a record larger than the buffer: only ever into an empty one
  }
  auto& entries = chunk_index[message.channel_id];
  if (entries.empty()) chunk_channels.push_back(message.channel_id);
  entries.emplace_back(message.log_time, chunk_bytes);
  put_message(staging, message);
  chunk_bytes += record_size;
  if (chunk_messages++ == 0) {
    chunk_start_time = message.log_time;
    chunk_end_time = message.log_time;
  } else {
    chunk_start_time = std::min(chunk_start_time, message.log_time);
    chunk_end_time = std::max(chunk_end_time, message.log_time);
  }

  std::expected<void, Error> ok;
  if (chunk_bytes >= options.chunk_size || chunk_messages >= kMaxChunkMessages ||
      chunk_due(coarse_now())) {
    ok = close_chunk();
  } else if (staging.size() - fed >= kFeedSize) {
    ok = feed_staging(true);
  }
  if (!ok) {
    // This call's message went down with its chunk; it was never accepted, so it is not "lost".
    auto& lost = ok.error().lost;
    if (auto it = lost.find(message.channel_id); it != lost.end() && --it->second == 0) lost.erase(it);
  }
  return ok;
}

// Hands the staged records not yet fed to the compressor. On failure the chunk is void: its
// messages are dropped.
std::expected<void, Error> Writer::Impl::feed_staging(bool keep_staging) {
  const auto piece = staging.bytes().subspan(fed);
  fed = staging.size();
  auto ok = compressor.add(piece, keep_staging);
  if (!ok) return drop_chunk(std::move(ok.error()));
  return ok;
}

std::unexpected<Error> Writer::Impl::drop_chunk(Error error) {
  for (const auto id : chunk_channels) error.lost[id] += chunk_index[id].size();
  if (error.code == ErrorCode::NoSpace) out_of_space = true;
  reset_chunk();
  return std::unexpected(std::move(error));
}

// Writes the open chunk and its message indexes in one piece. Whatever the outcome the chunk is
// dropped: on failure its messages are not in the file and are not counted.
std::expected<void, Error> Writer::Impl::close_chunk() {
  if (!chunk_open) return {};
  if (auto ok = feed_staging(false); !ok) return ok;
  auto ended = compressor.end();
  if (!ended) return drop_chunk(std::move(ended.error()));
  const std::span<const std::uint8_t> stored = ended->stored;
  const std::uint32_t crc = ended->records_crc;

  std::sort(chunk_channels.begin(), chunk_channels.end());
  scratch.clear();
  put_chunk_start(scratch, {.message_start_time = chunk_start_time,
                            .message_end_time = chunk_end_time,
                            .uncompressed_size = chunk_bytes,
                            .uncompressed_crc = crc,
                            .compression = compressor.name(),
                            .stored_size = stored.size()});
  ChunkIndexFields index{.message_start_time = chunk_start_time,
                         .message_end_time = chunk_end_time,
                         .chunk_start_offset = file.position(),
                         .chunk_length = scratch.size() + stored.size(),
                         .message_index_offsets = {},
                         .message_index_length = 0,
                         .compression = compressor.name(),
                         .compressed_size = stored.size(),
                         .uncompressed_size = chunk_bytes};
  indexes.clear();
  index.message_index_offsets.reserve(chunk_channels.size());
  for (const auto id : chunk_channels) {
    index.message_index_offsets.emplace_back(id, index.chunk_start_offset + index.chunk_length + indexes.size());
    put_message_index(indexes, id, chunk_index[id]);
  }
  index.message_index_length = indexes.size();

  auto written = file.append({scratch.bytes(), stored, indexes.bytes()});
  if (!written) return drop_chunk(std::move(written.error()));
  {
    if (chunk_messages != 0) {
      if (stats.message_count == 0 || chunk_start_time < stats.message_start_time) {
        stats.message_start_time = chunk_start_time;
      }
      stats.message_end_time = std::max(stats.message_end_time, chunk_end_time);
    }
    stats.message_count += chunk_messages;
    for (const auto id : chunk_channels) stats.channel_message_counts[id] += chunk_index[id].size();
    ++stats.chunk_count;
    put_chunk_index(chunk_index_records, index);
  }
  reset_chunk();
  file.chunk_written();
  return {};
}

std::expected<Statistics, Error> Writer::Impl::finish() {
  if (finished) return refused();
  finished = true;
  if (auto ok = close_chunk(); !ok) return std::unexpected(ok.error());

  const std::uint64_t data_end = file.position();
  scratch.clear();
  put_file_end(scratch, data_end, file.crc(), summary_parts());
  if (auto ok = file.append({scratch.bytes()}); !ok) return std::unexpected(ok.error());
  if (auto ok = file.commit(); !ok) return std::unexpected(ok.error());
  return stats;
}

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (impl_ && !impl_->finished) (void)impl_->finish();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Writer::~Writer() {
  if (impl_ && !impl_->finished) (void)impl_->finish();
}

std::expected<Writer, Error> Writer::create(const std::filesystem::path& path, const Options& options) {
  auto file = OutputFile::create(path, options);
  if (!file) return std::unexpected(file.error());
  auto impl = std::make_unique<Impl>(std::move(*file), options);
  impl->staging.reserve(staging_capacity(options.chunk_size));

  ByteBuffer& start = impl->scratch;
  start.append(kMagic.data(), kMagic.size());
  put_header(start, "", kLibrary);
  auto ok = impl->ensure_room(impl->room_needed(0, 0, start.size()));
  if (ok) ok = impl->write_record(start);
  if (!ok) {
    impl->finished = true;
    impl->file.discard();  // it holds nothing worth keeping
    return std::unexpected(std::move(ok.error()));
  }
  return Writer(std::move(impl));
}

std::expected<std::uint16_t, Error> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                       std::span<const std::uint8_t> data) {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  Impl& w = *impl_;
  if (auto ok = w.usable(); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < w.schemas.size(); ++i) {
    const SchemaEntry& s = w.schemas[i];
    if (s.name == name && s.encoding == encoding && std::ranges::equal(s.data, data)) {
      return static_cast<std::uint16_t>(i + 1);
    }
  }
  if (w.schemas.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error{ErrorCode::IdsExhausted, "schema '" + std::string(name) + "'", {}, {}});
  }
  if (name.size() > kMaxField || encoding.size() > kMaxField || data.size() > kMaxField) {
    return too_large("schema '" + std::string(name) + "'");
  }

  const auto id = static_cast<std::uint16_t>(w.schemas.size() + 1);
  w.scratch.clear();
  put_schema(w.scratch, id, name, encoding, data);
  if (auto ok = w.ensure_room(w.room_needed(0, 0, 2 * w.scratch.size())); !ok) return std::unexpected(ok.error());
  if (auto ok = w.noted(w.write_record(w.scratch)); !ok) return std::unexpected(ok.error());
  w.schema_records.append(w.scratch.bytes());
  w.schemas.push_back({std::string(name), std::string(encoding), {data.begin(), data.end()}});
  w.stats.schema_count = static_cast<std::uint16_t>(w.schemas.size());
  return id;
}

std::expected<std::uint16_t, Error> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                        std::string_view message_encoding,
                                                        const StringMap& metadata) {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  Impl& w = *impl_;
  if (auto ok = w.usable(); !ok) return std::unexpected(ok.error());
  if (schema_id > w.schemas.size()) {
    return std::unexpected(Error{ErrorCode::UnknownSchema,
                                 std::to_string(schema_id) + " for channel '" + std::string(topic) + "'", {}, {}});
  }
  for (const Channel& c : w.channels) {
    if (c.schema_id == schema_id && c.topic == topic && c.message_encoding == message_encoding &&
        c.metadata == metadata) {
      return c.id;
    }
  }
  if (w.channels.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error{ErrorCode::IdsExhausted, "channel '" + std::string(topic) + "'", {}, {}});
  }
  if (topic.size() > kMaxField || message_encoding.size() > kMaxField || map_body_size(metadata) > kMaxField) {
    return too_large("channel '" + std::string(topic) + "'");
  }

  Channel channel{.id = static_cast<std::uint16_t>(w.channels.size() + 1),
                  .schema_id = schema_id,
                  .topic = std::string(topic),
                  .message_encoding = std::string(message_encoding),
                  .metadata = metadata};
  w.scratch.clear();
  put_channel(w.scratch, channel);
  // The statistics may name one channel more.
  if (auto ok = w.ensure_room(w.room_needed(0, 0, 2 * w.scratch.size() + 10)); !ok) return std::unexpected(ok.error());
  if (auto ok = w.noted(w.write_record(w.scratch)); !ok) return std::unexpected(ok.error());
  w.channel_records.append(w.scratch.bytes());
  w.channels.push_back(std::move(channel));
  w.chunk_index.resize(w.channels.size() + 1);
  w.stats.channel_count = static_cast<std::uint32_t>(w.channels.size());
  return w.channels.back().id;
}

std::expected<void, Error> Writer::write_message(const Message& message) {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  Impl& w = *impl_;
  if (auto ok = w.usable(); !ok) return std::unexpected(ok.error());
  if (message.channel_id == 0 || message.channel_id > w.channels.size()) {
    return std::unexpected(Error{ErrorCode::UnknownChannel, std::to_string(message.channel_id), {}, {}});
  }
  return w.append_message(message);
}

std::expected<void, Error> Writer::write_metadata(std::string_view name, const StringMap& entries) {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  Impl& w = *impl_;
  if (auto ok = w.usable(); !ok) return std::unexpected(ok.error());
  if (name.size() > kMaxField || map_body_size(entries) > kMaxField) {
    return too_large("metadata '" + std::string(name) + "'");
  }
  w.scratch.clear();
  put_metadata(w.scratch, name, entries);
  const std::uint64_t index_size = kRecordPrefix + 20 + name.size();
  if (auto ok = w.ensure_room(w.room_needed(0, 0, w.scratch.size() + index_size)); !ok) return std::unexpected(ok.error());
  // Metadata lands after every message written before it, as a reader of the data section expects.
  if (auto ok = w.close_chunk(); !ok) return std::unexpected(ok.error());
  w.scratch.clear();  // the chunk used it
  put_metadata(w.scratch, name, entries);
  const std::uint64_t offset = w.file.position();
  if (auto ok = w.noted(w.write_record(w.scratch)); !ok) return std::unexpected(ok.error());
  w.metadata_indexes.push_back({offset, w.scratch.size(), std::string(name)});
  ++w.stats.metadata_count;
  return {};
}

std::expected<void, Error> Writer::flush_due(std::chrono::steady_clock::time_point now) {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  Impl& w = *impl_;
  if (w.finished) return w.refused();
  // Also after NoSpace: the reserve covers the open chunk.
  if (!w.chunk_due(now)) return {};
  return w.close_chunk();
}

std::expected<Statistics, Error> Writer::finish() {
  if (!impl_) return std::unexpected(Error{ErrorCode::Finished, {}, {}, {}});
  return impl_->finish();
}

namespace {
const std::filesystem::path kNoPath;
}

const std::filesystem::path& Writer::path() const { return impl_ ? impl_->file.target() : kNoPath; }
const std::filesystem::path& Writer::written_path() const { return impl_ ? impl_->file.written_path() : kNoPath; }
std::span<const Channel> Writer::channels() const {
  return impl_ ? std::span<const Channel>(impl_->channels) : std::span<const Channel>();
}
bool Writer::finished() const { return !impl_ || impl_->finished; }

}  // namespace zarn::recording::mcap
