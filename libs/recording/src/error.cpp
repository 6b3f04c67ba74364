/*
 * Turns a RecordingError into one line of text, choosing by kind which of its fields to show. Most
 * kinds put a fixed prefix before the text, while AlreadyRecording and NotRecording ignore it.
 */
#include "zarn/recording/error.hpp"

#include <fmt/format.h>

namespace zarn::recording {

std::string RecordingError::to_string() const {
  switch (kind) {
    case Kind::InvalidConfig: return "invalid config: " + text;
    case Kind::ChannelNotFound: return "channel not found: " + text;
    case Kind::DuplicateChannel: return "duplicate channel: " + text;
    // The id is padded to at least four upper-case hex digits, so 330 reads as 0x014A.
    case Kind::UnsupportedSchema: return fmt::format("unsupported schema: 0x{:04X}", schema_id);
    case Kind::AlreadyRecording: return "already recording";
    case Kind::NotRecording: return "not recording";
    case Kind::DiskFull: return "disk full: " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::McapWrite: return "MCAP write error: " + text;
    case Kind::McapFinish: return "MCAP finish error: " + text;
    // The wrapped error may be absent; the prefix then stands alone.
    case Kind::Sdk: return "SDK subscription error: " + (sdk_error ? sdk_error->to_string() : std::string());
    case Kind::Encode: return "encode error: " + text;
    case Kind::ChannelRecorder: return "channel recorder error: " + text;
    case Kind::EncoderPanic: return "encoder task panicked: " + text;
  }
  return text;
}

}  // namespace zarn::recording
