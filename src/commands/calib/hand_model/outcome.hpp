#pragma once
// How a calibration pass ended: the command's outcome, which the progress display also closes with, and the
// failure kinds with their exit codes.

#include <cstdint>
#include <string>
#include <string_view>

#include "report/hand_model.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::calib::hand_model {

// "user", "default_user" (exit 5), "connection", "execution", "timeout", "result_decode", "output" (exit 1).
using HandModelErrorKind = report::calibration::FailureClass;

struct HandModelError {
  HandModelErrorKind kind = HandModelErrorKind::Execution;
  std::string message;
};

inline constexpr std::uint8_t kExitSuccess = 0;
inline constexpr std::uint8_t kExitCancelled = 9;

// The failure's exit code: the `code` of its error record.
inline std::uint8_t exit_code_of(HandModelErrorKind kind) { return report::calibration::error_body(kind, {}).code; }

struct HandModelOutcome {
  // NoResult: the operator left the dialogue before a calibration ran (it never reaches the progress display).
  enum class Kind : std::uint8_t { Success, Cancelled, Failed, NoResult };
  Kind kind = Kind::Success;
  std::string message;  // Failed: the failure's text, as the command has it
  HandModelErrorKind error_kind = HandModelErrorKind::Execution;  // Failed
  report::JsonValue result = {};                                  // Success: the operation's result object

  static HandModelOutcome of(Kind kind) {
    HandModelOutcome o;
    o.kind = kind;
    return o;
  }
  static HandModelOutcome failed(HandModelError e) {
    return {.kind = Kind::Failed, .message = std::move(e.message), .error_kind = e.kind, .result = {}};
  }
};

// A pose that did not pass in its 120 seconds: the executor's code 0x4101, or its time-out text.
bool is_pose_timeout(std::string_view message);

}  // namespace zarn::cli::calib::hand_model
