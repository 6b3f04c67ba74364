/*
 * Builds and feeds the MCAP files through one McapFile, which carries the writer, the channel ids
 * and the running sequence and log time. create_mcap_file registers the channels before it hands
 * the struct out, so the ids in it are those the writer gave. Both kinds of queued frame end in
 * write_mcap_message, which alone advances the sequence and the time. Writer errors become plain
 * texts on the way out; the functions return them, except write_full_mcap_frame, which has no
 * result and reports into the warnings. finish_mcap_file comes after the last message and metadata
 * record.
 */
#include "execute/executors/calibrate/calibration_recording/mcap_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema_registry.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace mcap = recording::mcap;

constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;
// Keys into the schema registry, not the schema ids inside the file: those come back from
// add_schema.
constexpr std::uint16_t kEmfSchemaId = 0x8001;
constexpr std::uint16_t kTransformsSchemaId = 0x8004;

mcap::Options mcap_options() {
  mcap::Options options;
  options.compression = mcap::Compression::Lz4;
  options.chunk_size = kChunkSize;
  options.placement = mcap::InPlace{0600};
  options.max_chunk_age = std::chrono::seconds(1);
  return options;
}

std::string with_leading_slash(std::string_view topic) {
  return topic.starts_with('/') ? std::string(topic) : "/" + std::string(topic);
}

// Strips every one of them, so "glove//" gives "glove" and "/" gives an empty view. The result
// points into the caller's text.
std::string_view without_trailing_slashes(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// The schema is filed under the topic's name, so "/tf" and "/tf_static" each store a copy of the
// same transforms schema.
McapResult<std::uint16_t> add_json_channel(mcap::Writer& writer, const std::string& topic, std::uint16_t schema_id) {
  const auto schema = core::schemas::json_schema_for_id(schema_id);
  if (!schema) return std::unexpected(fmt::format("JSON schema is unavailable for schema id {:#06x}", schema_id));
  const std::string text = core::json::dump(*schema);
  auto schema_ref = writer.add_schema(topic, "jsonschema", mcap::bytes_of(text));
  if (!schema_ref) return std::unexpected(schema_ref.error().message());
  auto channel = writer.add_channel(*schema_ref, topic, "json");
  if (!channel) return std::unexpected(channel.error().message());
  return *channel;
}

}  // namespace

// The slash is put in front unconditionally: "/glove/" becomes "//glove/emf_poses" here, while
// emf_channel_topic makes "/glove/emf_poses" of it. For "glove" the two agree.
std::string emf_manifest_topic(std::string_view device_name) {
  return fmt::format("/{}/emf_poses", without_trailing_slashes(device_name));
}

std::string emf_channel_topic(std::string_view device_name) {
  return with_leading_slash(fmt::format("{}/emf_poses", without_trailing_slashes(device_name)));
}

McapResult<McapFile> create_mcap_file(const std::filesystem::path& path, std::string_view device_name) {
  auto writer = mcap::Writer::create(path, mcap_options());
  if (!writer) return std::unexpected(writer.error().message());
  auto emf = add_json_channel(*writer, emf_channel_topic(device_name), kEmfSchemaId);
  if (!emf) return std::unexpected(emf.error());
  auto tf = add_json_channel(*writer, "/tf", kTransformsSchemaId);
  if (!tf) return std::unexpected(tf.error());
  auto tf_static = add_json_channel(*writer, "/tf_static", kTransformsSchemaId);
  if (!tf_static) return std::unexpected(tf_static.error());
  return McapFile{.writer = std::move(*writer), .emf_channel = *emf, .tf_channel = *tf, .tf_static_channel = *tf_static};
}

McapResult<> write_mcap_message(McapFile& file, std::uint16_t channel, std::uint64_t time_ns, std::string_view json) {
  // With a last log time of 1000, a message stamped 900 is written at 1000 and one stamped 1200 at
  // 1200. Frames of different sources can reach the queue slightly out of order.
  const std::uint64_t log_time = std::max(time_ns, file.last_log_time);
  const mcap::Message message{.channel_id = channel,
                              .sequence = file.sequence,
                              .log_time = log_time,
                              .publish_time = log_time,
                              .data = mcap::bytes_of(json)};
  if (auto written = file.writer.write_message(message); !written) return std::unexpected(written.error().message());
  // Moved on only after a successful write, so a failed message leaves no gap in the sequence and
  // does not push later times forward. The channels of a file share this one counter.
  ++file.sequence;
  file.last_log_time = log_time;
  return {};
}

McapResult<> write_mcap_metadata(McapFile& file, std::string_view name, const mcap::StringMap& entries) {
  if (auto written = file.writer.write_metadata(name, entries); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

McapResult<> finish_mcap_file(McapFile& file) {
  if (auto finished = file.writer.finish(); !finished) return std::unexpected(finished.error().message());
  return {};
}

void write_full_mcap_frame(McapFile& file, const RecordingFrame& frame, RecordingWarnings& warnings) {
  McapResult<> written;
  if (const auto* emf = std::get_if<RecordingFrame::Emf>(&frame.item)) {
    // The EMF frame becomes JSON only at this point, whereas a transform message arrives with its
    // text ready made.
    written = write_mcap_message(file, file.emf_channel, emf->received_ns, core::schemas::serialize_json(emf->frame));
  } else {
    const auto& topic = std::get<RecordingFrame::Topic>(frame.item);
    const std::uint16_t channel = topic.topic == TransformTopic::Tf ? file.tf_channel : file.tf_static_channel;
    written = write_mcap_message(file, channel, topic.received_ns, topic.json);
  }
  if (!written) warnings.warn_incomplete(fmt::format("failed to write full.mcap message: {}", written.error()));
}

}  // namespace zarn::sdk::calibration_recording
