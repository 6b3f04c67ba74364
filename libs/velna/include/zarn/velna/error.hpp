#pragma once
// The one error type of the viewer's logging layer. Every log, chunk, layout send and flush gives
// one of these as a value; nothing throws across the layer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::velna {

enum class ErrorCode : std::uint8_t {
  EmptyTimelineName,   // "must not be empty"
  InvalidMessage,      // a message that cannot be encoded or whose parts disagree
  MalformedData,       // bytes that do not read as our message format
  SinkFailed,          // the sink refused a batch; the stream stays failed
  RuntimeUnavailable,  // the batcher could not be started
  ServerStopped,       // the data server no longer takes messages
  System,              // an operating-system call failed; the message is the system's own text
};

// Fixed display text of each code.
std::string_view to_string(ErrorCode code);

struct [[nodiscard]] Error {
  ErrorCode code;
  std::string detail;  // the failing input or the cause, when there is one

  // "{fixed text}" or "{fixed text}: {detail}"; the empty timeline name reads
  // "timeline name must not be empty", and a system error is its detail alone.
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string detail = {}) {
  return std::unexpected(Error{code, std::move(detail)});
}

}  // namespace zarn::velna
