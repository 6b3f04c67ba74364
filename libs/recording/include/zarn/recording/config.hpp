#pragma once
// What a recording is made of: its channels in configuration order (which fixes their MCAP channel ids, task
// order and synchronisation slots), the chunking of the file, and which channels observe published data.
//
//   RecorderConfig config;
//   validate_device_channel(config, {.topic = "/ZG1J0001/emf_poses", .device_sn = "ZG1J0001", ...});
//   validate_published_channel(config, {.topic = "/ZH2J0001/joint_command", ...});

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/recording/error.hpp"

namespace zarn::recording {

enum class ChannelScope : std::uint8_t { Device, Global };
// "Device scope", "Global scope"
std::string_view to_string(ChannelScope scope);

enum class RecordingCompression : std::uint8_t { Lz4, Zstd, None };
// "Lz4", "Zstd", "None": the metadata's text
std::string_view to_string(RecordingCompression compression);

struct ChannelConfig {
  std::string topic;                       // the MCAP topic, e.g. "/tf"
  std::optional<std::string> source_path;  // the resource subscribed; the topic when absent
  std::optional<std::string> device_sn;    // the device of a Device-scope channel
  std::uint32_t expected_rate_hz = 0;      // 0: no nominal rate
  std::uint16_t schema_id = 0;
  ChannelScope scope = ChannelScope::Device;
};

struct RecorderConfig {
  std::vector<ChannelConfig> channels;
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  RecordingCompression compression = RecordingCompression::Lz4;
  std::set<std::string> published_channels;  // topics
};

// Appends the channel; a Device-scope channel without a serial number, or a topic already present (byte for
// byte), is refused and the configuration stays as it was.
std::expected<void, RecordingError> validate_device_channel(RecorderConfig& config, ChannelConfig channel);
// The same for a channel that observes what is published; a Global-scope channel is refused first.
std::expected<void, RecordingError> validate_published_channel(RecorderConfig& config, ChannelConfig channel);

// How the record command words a start that failed again without its optional channels.
struct StartFailure {
  std::string message;                // "failed to start recording: {error}"
  std::vector<std::string> failures;  // the first failure, then "failed to start recording without {names}: {error}"
};
StartFailure compose_start_failure(std::string first_failure, std::string_view optional_names, std::string error);

}  // namespace zarn::recording
