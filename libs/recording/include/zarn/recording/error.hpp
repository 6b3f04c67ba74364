#pragma once
// The recorder's error value: one variant per failure, each with a fixed display text.
//
//   RecordingError::unsupported_schema(0x0107).to_string()   // "unsupported schema: 0x0107"
//   RecordingError::sdk(SdkError::path_not_found("x"))       // "SDK subscription error: Path not found: x"

#include <cstdint>
#include <optional>
#include <string>

#include "zarn/sdk/error.hpp"

namespace zarn::recording {

enum class RecordingErrorKind : std::uint8_t {
  InvalidConfig,
  ChannelNotFound,
  DuplicateChannel,
  UnsupportedSchema,
  AlreadyRecording,
  NotRecording,
  DiskFull,
  Io,
  McapWrite,
  McapFinish,
  Sdk,
  Encode,
  ChannelRecorder,
  EncoderPanic,
};

struct [[nodiscard]] RecordingError {
  using Kind = RecordingErrorKind;
  Kind kind = Kind::Encode;
  std::string text;             // what the variant carries as text (DiskFull: the path; Io: the OS error's text)
  std::uint16_t schema_id = 0;  // UnsupportedSchema
  std::optional<sdk::SdkError> sdk_error;  // Sdk, unchanged

  static RecordingError of(Kind kind, std::string text = {}) { return RecordingError{kind, std::move(text), 0, {}}; }
  static RecordingError unsupported_schema(std::uint16_t id) { return RecordingError{Kind::UnsupportedSchema, {}, id, {}}; }
  static RecordingError sdk(sdk::SdkError e) { return RecordingError{Kind::Sdk, {}, 0, std::move(e)}; }
  static RecordingError encode(std::string text) { return of(Kind::Encode, std::move(text)); }

  std::string to_string() const;
  friend bool operator==(const RecordingError&, const RecordingError&) = default;
};

}  // namespace zarn::recording
