/*
 * Turns failures of the user commands into a UserError, prints it for the output mode and gives
 * the exit code. SDK errors enter through failed_from_sdk or bundle_error_from_sdk, the second of
 * which also recognises bundle faults by their wording. render_user_error then takes the code from
 * the kind alone, so choosing the kind is what decides the exit status.
 */
#include "commands/user/errors.hpp"

#include <zarn/nlohmann_json.hpp>

#include <array>
#include <string_view>

#include "console/lines.hpp"
#include "console/style.hpp"

namespace zarn::cli::user {
namespace {

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The SDK's texts of a bundle that does not hold what it declares.
bool is_bundle_text(std::string_view t) {
  // These must match the SDK's wording exactly, up to the point where a variable part begins. A
  // text that no longer matches is not lost, but an Internal error then stays Failed and exits
  // with 1 instead of 7.
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "invalid device serial number '", "invalid tactile contact.json:",
      "tactile contact.json does not validate staged artifacts:", "bag path is outside ",
      "bag path does not belong to glove ", "duplicate bag filename in run ",
      "staged hand model missing:", "staged tactile model file missing:",
  };
  for (const auto p : kPrefixes) {
    if (starts(t, p)) return true;
  }
  // The SDK names the file it validated against: "tactile {serial} does not validate staged artifacts: ...".
  if (starts(t, "tactile ") && has(t, " does not validate staged artifacts:")) return true;
  // The number sits in the middle, so both fixed parts are tested: "bundle manifest version 3 is
  // newer than supported 2" matches.
  if (starts(t, "bundle manifest version ") && has(t, " is newer than supported ")) return true;
  if (starts(t, "present hand_model.") && t.ends_with(" missing path")) return true;
  if (starts(t, "present tactile run ") && (t.ends_with(" has no bag files") || has(t, " is incomplete:"))) return true;
  return t == "bundle contains no devices" || t == "present tactile model has no contact.json";
}

}  // namespace

UserError error(UserErrorKind kind, std::string message) {
  return UserError{.message = std::move(message), .silent = false, .kind = kind};
}

// Without a default label the compiler can warn when a new kind has no case. The final return
// serves only a value outside the enumeration.
std::uint8_t exit_code(UserErrorKind kind) {
  switch (kind) {
    case UserErrorKind::InvalidInput: return 2;
    case UserErrorKind::AlreadyExists: return 3;
    case UserErrorKind::NotFound: return 4;
    case UserErrorKind::NotAllowed: return 5;
    case UserErrorKind::FileNotFound: return 6;
    case UserErrorKind::InvalidBundle: return 7;
    case UserErrorKind::OutputExists: return 8;
    case UserErrorKind::Cancelled: return 9;
    case UserErrorKind::Failed: return 1;
  }
  return 1;
}

std::uint8_t render_user_error(OutputMode mode, const UserError& error, bool cancel_as_prompt) {
  const std::uint8_t code = exit_code(error.kind);
  // The machine modes ignore `silent`: a script gets the error object even for a cancellation the
  // prompt has already shown.
  if (is_machine(mode)) {
    try {
      // Ordered, so code stays ahead of message: {"error":{"code":4,"message":"..."}}.
      const nlohmann::ordered_json doc = {{"error", {{"code", code}, {"message", error.message}}}};
      // dump throws on text that is not valid UTF-8. The catch then reports on standard error, and
      // the exit code is still the one of the original error.
      console::write_stdout((mode == OutputMode::Json ? doc.dump(2) : doc.dump()) + "\n");
    } catch (const nlohmann::json::exception& e) {
      console::write_stderr(std::string("failed to serialize error response: ") + e.what() + "\n");
    }
    return code;
  }
  if (error.silent) return code;
  if (error.kind == UserErrorKind::Cancelled) {
    if (cancel_as_prompt) {
      console::write_stderr(console::style_red_bold("■", console::Stream::Stderr) + "  " + error.message + "\n");
    } else {
      console::write_stderr(error.message + "\n");
    }
    return code;
  }
  console::write_stderr(console::style_red_bold("✘", console::Stream::Stderr) + " " + error.message + "\n");
  return code;
}

UserError failed_from_sdk(const sdk::SdkError& error) {
  return UserError{.message = error.to_string(), .silent = false, .kind = UserErrorKind::Failed};
}

UserError bundle_error_from_sdk(const sdk::SdkError& error) {
  using Kind = sdk::SdkError::Kind;
  // Starts as Failed and is changed only for known cases. A PathNotFound keeps the to_string()
  // text, while a bundle fault gets the bare text; an Internal error with unknown wording stays
  // Failed.
  UserError out = failed_from_sdk(error);
  if (error.kind == Kind::PathNotFound) out.kind = UserErrorKind::FileNotFound;
  else if (error.kind == Kind::InvalidData) out.kind = UserErrorKind::InvalidBundle;
  else if (error.kind == Kind::Internal && is_bundle_text(error.text)) out.kind = UserErrorKind::InvalidBundle;
  // The bundle's fault is said as such: not as the SDK's internal error or invalid data.
  if (out.kind == UserErrorKind::InvalidBundle) out.message = error.text;
  return out;
}

// Both differ only in `silent`, which decides whether the human mode prints the line.
UserError cancelled_error() { return UserError{.message = "Cancelled.", .silent = false, .kind = UserErrorKind::Cancelled}; }
UserError cancelled_silent() { return UserError{.message = "Cancelled.", .silent = true, .kind = UserErrorKind::Cancelled}; }

}  // namespace zarn::cli::user
