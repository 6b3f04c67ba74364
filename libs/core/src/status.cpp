#include "zarn/core/status.hpp"

#include <array>

namespace zarn::core {
namespace {

struct StatusText {
  std::string_view name;
  std::string_view display;
};

constexpr std::array<StatusText, 22> kStatusTexts{{
    {"Success", "Success"},
    {"InternalError", "Internal error"},
    {"InvalidArgument", "Invalid argument"},
    {"ResourceNotFound", "Resource not found"},
    {"AccessDenied", "Access denied"},
    {"Timeout", "Timeout"},
    {"UnsupportedVersion", "Unsupported version"},
    {"SessionExpired", "Session expired"},
    {"BufferOverflow", "Buffer overflow"},
    {"StreamNotFound", "Stream not found"},
    {"RateLimitExceeded", "Rate limit exceeded"},
    {"SessionLimitExceeded", "Session limit exceeded"},
    {"DeviceBusy", "Device busy"},
    {"SerializeFailed", "Serialization failed"},
    {"DeserializeFailed", "Deserialization failed"},
    {"ChecksumError", "Checksum error"},
    {"InvalidMagic", "Invalid magic number"},
    {"SessionNotFound", "Session not found"},
    {"InvalidSession", "Invalid session"},
    {"SessionAlreadyExists", "Session already exists"},
    {"TooManyStreams", "Too many streams"},
    {"NodeOffline", "Node offline"},
}};

const StatusText& text_of(StatusCode code) {
  const auto i = static_cast<std::size_t>(code);
  return kStatusTexts[i < kStatusTexts.size() ? i : 1];
}

}  // namespace

StatusCode status_code_from_u16(std::uint16_t raw) {
  return raw < kStatusTexts.size() ? static_cast<StatusCode>(raw) : StatusCode::InternalError;
}

std::string_view to_string(StatusCode code) { return text_of(code).display; }
std::string_view debug_name(StatusCode code) { return text_of(code).name; }

}  // namespace zarn::core
