#pragma once
// The user command's error value: its kind fixes the exit code, and the command prints it itself (the JSON error
// object on standard output in the JSON modes, a line on standard error otherwise).

#include <cstdint>
#include <string>

#include "console/output_mode.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::cli::user {

enum class UserErrorKind : std::uint8_t {
  InvalidInput,   // exit 2
  AlreadyExists,  // 3
  NotFound,       // 4
  NotAllowed,     // 5
  FileNotFound,   // 6
  InvalidBundle,  // 7
  OutputExists,   // 8
  Cancelled,      // 9
  Failed,         // 1
};

struct UserError {
  std::string message = {};
  bool silent = false;  // already presented (an interrupted prompt): not printed again in the human mode
  UserErrorKind kind = UserErrorKind::Failed;
};

std::uint8_t exit_code(UserErrorKind kind);

// An error of the kind, with its message (not yet presented).
UserError error(UserErrorKind kind, std::string message);

// Prints the error for the mode and returns its exit code. `cancel_as_prompt`: a Cancelled error of an interactive
// flow closes the prompt sequence with the cancellation line.
std::uint8_t render_user_error(OutputMode mode, const UserError& error, bool cancel_as_prompt);

// Failed with the SDK error's text.
UserError failed_from_sdk(const sdk::SdkError& error);
// The errors of a bundle preview or import: path-not-found, invalid data and the SDK's own bundle texts are the
// bundle's fault; anything else is Failed.
UserError bundle_error_from_sdk(const sdk::SdkError& error);
// "Cancelled.", printed / already presented.
UserError cancelled_error();
UserError cancelled_silent();

}  // namespace zarn::cli::user
