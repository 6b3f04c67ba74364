#pragma once
// The MCAP files of a calibration run (full.mcap and the step files): written in place with mode 0600, LZ4 chunks
// of 4 MiB closed after 1 s at the latest, so that a killed run leaves a file that recovery completes. Every file
// has the same three channels, each with its own "jsonschema" schema and "json" messages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "execute/executors/calibrate/calibration_recording/warnings.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::sdk::calibration_recording {

// Which transform topic a captured message belongs to.
enum class TransformTopic : std::uint8_t { Tf = 0, TfStatic = 1 };
inline constexpr TransformTopic kTransformTopics[] = {TransformTopic::Tf, TransformTopic::TfStatic};

// The device topic: "tf" or "tf_static".
constexpr std::string_view transform_topic_name(TransformTopic topic) {
  return topic == TransformTopic::Tf ? "tf" : "tf_static";
}

// What the executor side and the capture tasks hand the worker for full.mcap.
struct RecordingFrame {
  struct Emf {
    core::schemas::EmfPoseArray frame;
    std::uint64_t received_ns = 0;
  };
  struct Topic {
    TransformTopic topic = TransformTopic::Tf;
    std::uint64_t received_ns = 0;
    std::string json;  // the FrameTransforms message
  };
  std::variant<Emf, Topic> item;
};

// "/{device name without trailing '/'}/emf_poses", the manifest's form of the EMF topic.
std::string emf_manifest_topic(std::string_view device_name);
// The same with a single leading '/', as the MCAP channel names it.
std::string emf_channel_topic(std::string_view device_name);

struct McapFile {
  recording::mcap::Writer writer;
  std::uint16_t emf_channel = 0;
  std::uint16_t tf_channel = 0;
  std::uint16_t tf_static_channel = 0;
  std::uint32_t sequence = 0;
  std::uint64_t last_log_time = 0;
};

// Errors are display texts: they end up as warnings or as the preparation's failed reply.
template <class T = void>
using McapResult = std::expected<T, std::string>;

// Creates the file (it must not exist) and registers the EMF, "/tf" and "/tf_static" channels in that order
// ("JSON schema is unavailable for schema id 0x8001" when the registry lacks a schema).
McapResult<McapFile> create_mcap_file(const std::filesystem::path& path, std::string_view device_name);

// One "json" message at `time_ns`; log times never go back and the publish time is never before the log time.
McapResult<> write_mcap_message(McapFile& file, std::uint16_t channel, std::uint64_t time_ns, std::string_view json);
McapResult<> write_mcap_metadata(McapFile& file, std::string_view name, const recording::mcap::StringMap& entries);

// Writes the summary, syncs the file and its directory and closes it.
McapResult<> finish_mcap_file(McapFile& file);

// One frame of the queue into full.mcap; what goes wrong becomes an incomplete warning and the frame is dropped.
void write_full_mcap_frame(McapFile& file, const RecordingFrame& frame, RecordingWarnings& warnings);

}  // namespace zarn::sdk::calibration_recording
