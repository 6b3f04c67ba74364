#pragma once
// The events of `calib hand-model` in the JSON modes: progress lines (JSON Lines only) and one final event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/fields.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report::calibration {

struct DeviceIdentity {
  std::string sn = {};

  static constexpr auto fields() { return core::FieldList{field("sn", &DeviceIdentity::sn)}; }
};

struct UserIdentity {
  std::string user_id = {};
  std::string display_name = {};

  static constexpr auto fields() {
    return core::FieldList{field("user_id", &UserIdentity::user_id),
                           field("display_name", &UserIdentity::display_name)};
  }
};

// The guidance state of the current pose step.
struct IkFeedback {
  std::optional<std::uint32_t> step_index = {};
  std::optional<std::uint32_t> step_total = {};
  std::optional<std::string> step_name = {};
  std::optional<std::string> state = {};
  float progress = 0;
  std::optional<float> hold_elapsed = {};
  std::optional<float> hold_target = {};
  std::optional<float> collect_elapsed = {};
  std::optional<float> collect_target = {};
  std::optional<std::uint32_t> frames_collected = {};
  std::optional<bool> variance_ok = {};
  std::optional<bool> constraints_ok = {};
  std::optional<float> variance = {};
  std::optional<float> variance_target = {};
  std::optional<std::vector<JsonValue>> metrics = {};
  std::vector<std::string> hints = {};

  static constexpr auto fields() {
    using enum Rule;
    using R = IkFeedback;
    return core::FieldList{field("step_index", &R::step_index, OmitWhenAbsent),
                           field("step_total", &R::step_total, OmitWhenAbsent),
                           field("step_name", &R::step_name, OmitWhenAbsent),
                           field("state", &R::state, OmitWhenAbsent),
                           field("progress", &R::progress),
                           field("hold_elapsed", &R::hold_elapsed, OmitWhenAbsent),
                           field("hold_target", &R::hold_target, OmitWhenAbsent),
                           field("collect_elapsed", &R::collect_elapsed, OmitWhenAbsent),
                           field("collect_target", &R::collect_target, OmitWhenAbsent),
                           field("frames_collected", &R::frames_collected, OmitWhenAbsent),
                           field("variance_ok", &R::variance_ok, OmitWhenAbsent),
                           field("constraints_ok", &R::constraints_ok, OmitWhenAbsent),
                           field("variance", &R::variance, OmitWhenAbsent),
                           field("variance_target", &R::variance_target, OmitWhenAbsent),
                           field("metrics", &R::metrics, OmitWhenAbsent),
                           field("hints", &R::hints, OmitWhenEmpty)};
  }
};

// The failure classes of a calibration, each with its `kind` and `code` (also the process exit code).
enum class FailureClass : std::uint8_t { User, DefaultUser, Connection, Execution, Timeout, ResultDecode, Output };

struct ErrorBody {
  std::string kind = {};
  std::uint8_t code = 1;
  std::string message = {};

  static constexpr auto fields() {
    return core::FieldList{field("kind", &ErrorBody::kind), field("code", &ErrorBody::code),
                           field("message", &ErrorBody::message)};
  }
};

// "user" 1, "default_user" 5, "connection" 1, "execution" 1, "timeout" 1, "result_decode" 1, "output" 1.
ErrorBody error_body(FailureClass failure, std::string message);

// The header every event starts with.
inline constexpr std::uint8_t kSchemaVersion = 2;
constexpr auto event_head(std::string_view event) {
  return core::FieldList{constant("schema_version", kSchemaVersion), constant("event", event),
                         constant("operation", "calibrate"), constant("calibration", "hand_model")};
}

// One progress update; written in the JSON Lines mode only.
struct ProgressEvent {
  DeviceIdentity device = {};
  UserIdentity user = {};
  IkFeedback feedback = {};

  static constexpr auto fields() {
    return core::concat_fields(event_head("progress"), core::FieldList{field("device", &ProgressEvent::device),
                                                                       field("user", &ProgressEvent::user),
                                                                       field("feedback", &ProgressEvent::feedback)});
  }
};

// The final event of a successful calibration.
struct ResultEvent {
  DeviceIdentity device = {};
  UserIdentity user = {};
  JsonValue result = {};  // as the SDK returned it

  static constexpr auto fields() {
    return core::concat_fields(
        event_head("result"),
        core::FieldList{constant("status", "ok"), field("device", &ResultEvent::device),
                        field("user", &ResultEvent::user), field("result", &ResultEvent::result)});
  }
};

// The final event of a failed calibration; device and user are absent when it failed before they were known.
struct ErrorEvent {
  std::optional<DeviceIdentity> device = {};
  std::optional<UserIdentity> user = {};
  ErrorBody error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::concat_fields(
        event_head("error"),
        core::FieldList{constant("status", "failed"), field("device", &ErrorEvent::device, OmitWhenAbsent),
                        field("user", &ErrorEvent::user, OmitWhenAbsent), field("error", &ErrorEvent::error)});
  }
};

// The final event when the operator interrupts the calibration; device and user are absent when it was
// interrupted before they were known.
struct CancelledEvent {
  std::optional<DeviceIdentity> device = {};
  std::optional<UserIdentity> user = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::concat_fields(
        event_head("cancelled"),
        core::FieldList{constant("status", "cancelled"), field("device", &CancelledEvent::device, OmitWhenAbsent),
                        field("user", &CancelledEvent::user, OmitWhenAbsent), constant("reason", "interrupt")});
  }
};

// Writes an event on stdout and flushes: compact in the JSON Lines mode; in the Json mode only the final
// events, pretty; nothing in the human mode.
template <class Event>
std::expected<void, Error> emit_event(OutputMode mode, const Event& event);

}  // namespace zarn::cli::report::calibration
