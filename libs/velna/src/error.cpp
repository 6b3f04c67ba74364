/*
 * Gives each ErrorCode a fixed phrase and lets Error::message join it with the detail.
 */
#include "zarn/velna/error.hpp"

namespace zarn::velna {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::EmptyTimelineName: return "must not be empty";
    case ErrorCode::InvalidMessage: return "invalid viewer message";
    case ErrorCode::MalformedData: return "malformed viewer data";
    case ErrorCode::SinkFailed: return "viewer sink failed";
    case ErrorCode::RuntimeUnavailable: return "viewer batcher could not start";
    case ErrorCode::ServerStopped: return "viewer data server stopped";
    case ErrorCode::System: return "system error";
  }
  // Reached only by a value outside the named codes.
  return "unknown viewer error";
}

std::string Error::message() const {
  // The phrase completes this sentence, and detail is ignored.
  if (code == ErrorCode::EmptyTimelineName) return "timeline name " + std::string(to_string(code));
  // A system error's detail stands alone; other codes put their phrase before it.
  if (code == ErrorCode::System && !detail.empty()) return detail;
  std::string out(to_string(code));
  if (!detail.empty()) out += ": " + detail;
  return out;
}

}  // namespace zarn::velna
