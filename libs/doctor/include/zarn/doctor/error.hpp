#pragma once
// The doctor library's I/O error: a kind callers can test and the text people read (the system's words with the
// path or step they belong to, or one of the library's fixed messages).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn::doctor {

enum class IoErrorKind : std::uint8_t { NotFound, InvalidInput, AlreadyExists, IsDirectory, Other, Interrupted };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // "{context}: {the system's text of err}", with the kind errno implies.
  static IoError from_errno(int err, std::string_view context);
  // Kind Interrupted, "interrupted": the caller's StopCheck said to stop.
  static IoError interrupted();
};

// Asked between the slices of a long step (a file copied, redacted or packed): true ends the step with
// IoError::interrupted(), its partial files removed. Empty: never.
using StopCheck = std::function<bool()>;

// Told the size of every slice a long step has read, as it goes. Empty: nobody is told.
using ByteCount = std::function<void(std::uint64_t bytes)>;

}  // namespace zarn::doctor
