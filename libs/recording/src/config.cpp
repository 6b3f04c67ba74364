/*
 * Keeps the channel lists of a RecorderConfig consistent and builds the texts that describe a
 * recording setup. Both validators take the channel by value and change the config as well as
 * checking it: once the checks pass, the channel is appended. The published variant runs the
 * device variant, so it inherits the scope and duplicate checks.
 */
#include "zarn/recording/config.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarn::recording {

std::string_view to_string(ChannelScope scope) {
  return scope == ChannelScope::Device ? "Device scope" : "Global scope";
}

std::string_view to_string(RecordingCompression compression) {
  switch (compression) {
    case RecordingCompression::Lz4: return "Lz4";
    case RecordingCompression::Zstd: return "Zstd";
    case RecordingCompression::None: return "None";
  }
  return "None";
}

std::expected<void, RecordingError> validate_device_channel(RecorderConfig& config, ChannelConfig channel) {
  if (channel.scope == ChannelScope::Device && !channel.device_sn) {
    return std::unexpected(RecordingError::of(RecordingErrorKind::InvalidConfig,
                                              fmt::format("channel '{}' has Device scope but no device_sn", channel.topic)));
  }
  // Topics are compared exactly as given, so "imu" and "/imu" count as two channels here.
  if (std::ranges::any_of(config.channels, [&](const ChannelConfig& c) { return c.topic == channel.topic; })) {
    return std::unexpected(RecordingError::of(RecordingErrorKind::DuplicateChannel, channel.topic));
  }
  config.channels.push_back(std::move(channel));
  return {};
}

std::expected<void, RecordingError> validate_published_channel(RecorderConfig& config, ChannelConfig channel) {
  if (channel.scope == ChannelScope::Global) {
    return std::unexpected(RecordingError::of(
        RecordingErrorKind::InvalidConfig,
        fmt::format("channel '{}' uses Global scope and cannot be registered as a published channel", channel.topic)));
  }
  // The topic is copied first because the next call moves the channel away. It joins
  // published_channels after the channel itself is accepted, so a rejected channel leaves both
  // collections untouched.
  std::string topic = channel.topic;
  if (auto ok = validate_device_channel(config, std::move(channel)); !ok) return ok;
  config.published_channels.insert(std::move(topic));
  return {};
}

// Failures stay in the order of the attempts: the first one, then the retry without the optional
// channels. The headline message carries the retry's error.
StartFailure compose_start_failure(std::string first_failure, std::string_view optional_names, std::string error) {
  StartFailure out;
  out.message = "failed to start recording: " + error;
  out.failures.push_back(std::move(first_failure));
  out.failures.push_back(fmt::format("failed to start recording without {}: {}", optional_names, error));
  return out;
}

}  // namespace zarn::recording
