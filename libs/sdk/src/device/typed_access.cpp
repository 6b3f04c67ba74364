// What the typed GET and SET of every value type share: the first checks, the INFO lines, the default user's
// hand-model rule, the store write and the native-rate synchronisation.
#include <chrono>
#include <thread>

#include "device/typed_access.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/sdk/log/param_log.hpp"
#include "zarn/sdk/params/schema_value.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/path_rules.hpp"

namespace zarn::sdk::detail {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTypedAccessTarget = "zarn_sdk::device";
// The warning in device_sync_native_rate_change spells this limit out as the text "60ms", so the
// two must be changed together.
constexpr auto kGearDeadline = 60ms;
constexpr auto kGearPoll = 2ms;

std::string debug_rate(const std::optional<std::uint16_t>& hz) {
  return hz ? fmt::format("Some({})", *hz) : std::string("None");
}

// The native rate the device reports for the stream now; none when it cannot tell.
std::optional<std::uint16_t> reported_native_hz(client::ClientDevice& device, std::string_view stream) {
  auto caps = client::refresh_rate_capabilities(device);
  // There are two empty cases: the refresh failed, or it succeeded without a capability list. Both
  // mean the rate is unknown, as does a list that lacks the stream.
  if (!caps || !*caps) return std::nullopt;
  for (const auto& c : **caps) {
    if (c.path == stream) return c.native_hz;
  }
  return std::nullopt;
}

}  // namespace

// The order decides which error is seen: a malformed path is reported even when the device is
// disconnected, and the deprecation warning is logged only for calls that pass both checks.
std::expected<void, SdkError> typed_precheck(const Device& device, std::string_view path) {
  if (auto ok = validate_param_path(path); !ok) return ok;
  if (!device.is_connected()) return std::unexpected(SdkError::disconnected());
  device_warn_deprecated_param(device.name(), path);
  return {};
}

SdkError conversion_failed(std::string_view path, const std::string& reason) {
  return SdkError::internal(fmt::format("SdkParamStore type conversion failed for '{}': {}", path, reason));
}

bool device_info_enabled() { return rt::log::enabled(kTypedAccessTarget, rt::log::Level::Info); }

void log_get_ok(const Device& device, std::string_view path, const std::optional<std::string>& value_text) {
  rt::log::info(kTypedAccessTarget, "[{}] GET {} -> {}", device.name(), path, value_text ? *value_text : "ok");
}

void log_get_err(const Device& device, std::string_view path, const SdkError& error) {
  rt::log::info(kTypedAccessTarget, "[{}] GET {} -> err: {}", device.name(), path, error.to_string());
}

void log_set(const Device& device, std::string_view path, const std::string& suffix,
             const std::expected<void, SdkError>& outcome) {
  if (outcome) rt::log::info(kTypedAccessTarget, "[{}] SET {}{} -> ok", device.name(), path, suffix);
  else rt::log::info(kTypedAccessTarget, "[{}] SET {}{} -> err: {}", device.name(), path, suffix, outcome.error().to_string());
}

std::expected<void, SdkError> device_check_hand_model_path_user(const Device& device) {
  auto user = device.param_store()->user();
  if (!user) return std::unexpected(user.error());
  return check_default_user_hand_model_path(*user, kHandModelPathKey);
}

std::expected<void, SdkError> param_store_set(const Device& device, std::string_view path, ParamValue value) {
  const auto& store = device.param_store();
  // The user is resolved first and passed along with the entry; if there is none, its error is
  // returned and nothing is written.
  auto user = store->user();
  if (!user) return std::unexpected(user.error());
  std::vector<std::pair<std::string, ParamValue>> entries;
  entries.emplace_back(std::string(path), std::move(value));
  return store->set_many(*user, std::move(entries));
}

// Both cheap tests come before the JSON is built, so a value is not serialised when parameter
// logging is off or its path has no log class. The pointer must refer to an object of the type
// that ops describes.
std::optional<std::string> format_param_log(std::string_view path, const core::schemas::SchemaOps& ops,
                                            const void* value) {
  if (!detail::param_log_enabled()) return std::nullopt;
  const ParamLogClass c = classify_param_log_path(path);
  if (c == ParamLogClass::None) return std::nullopt;
  std::string json;
  core::json::TextWriter w(json, false);
  ops.writers.json(w, value);
  return detail::param_log_text(c, json);
}

std::expected<void, std::string> param_value_into(const ParamValue& v, const core::schemas::SchemaOps& ops,
                                                  void* value) {
  // Failures come back as plain text, which conversion_failed can wrap into an SdkError together
  // with the path.
  auto read = read_param_value_into(v, ops.descriptor(), ops.from_value, value, ParamReadMode::Lenient);
  if (!read) return std::unexpected(read.error().to_string());
  return {};
}

std::expected<ParamValue, std::string> to_param_value(const core::schemas::SchemaOps& ops, const void* value) {
  return write_param_value_from(ops.descriptor(), ops.write_fields, value);
}

// Brings a stream's rate back in line after its native rate, the gear, was changed: reads the gear
// back, waits for the device to report it, then applies the requested stream rate again. For
// "rate/imu_native" the stream is "imu"; a name without a table entry returns at once. Failures
// are logged and not returned, so callers cannot act on them.
void device_sync_native_rate_change(const Device& device, std::string_view resource_name) {
  namespace log = rt::log;
  const auto stream = native_rate_topic(resource_name);
  if (!stream) return;
  auto& client = *device.client_device();
  // If the gear cannot be read back there is nothing to wait for, so the wait is skipped, but the
  // stream rate is still applied again below.
  if (auto gear = client::get_typed<std::uint16_t>(client, resource_name); !gear) {
    log::debug(kTypedAccessTarget, "[{}] cannot read back '{}' to confirm the gear applied: {}", device.name(), resource_name,
               gear.error().to_string());
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kGearDeadline;
    for (;;) {
      const auto reported = reported_native_hz(client, *stream);
      // An unknown rate is an empty optional and never equals the gear, so the loop keeps asking
      // until the deadline.
      if (reported == *gear) break;
      // Tested after a refresh, so the device is asked at least once, and the calling thread can
      // be held longer than the limit by the time one refresh and one sleep take.
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kTypedAccessTarget, "[{}] gear {} Hz not applied within {} (device still reports {}); re-applying the stream "
                  "rate anyway", device.name(), *gear, "60ms", debug_rate(reported));
        break;
      }
      std::this_thread::sleep_for(kGearPoll);
    }
  }
  const auto& hub = subscription_hub();
  auto requested = hub->get_stream_rate(device.name(), *stream);
  if (!requested) {
    log::debug(kTypedAccessTarget, "[{}] no stream rate to re-apply on '{}': {}", device.name(), *stream,
               requested.error().to_string());
    return;
  }
  // The lookup worked but no rate was requested for this stream, so there is nothing to restore.
  if (!*requested) return;
  if (auto applied = hub->set_stream_rate(device.name(), *stream, **requested); !applied) {
    log::warn(kTypedAccessTarget, "[{}] native rate changed but re-applying {} Hz on '{}' failed: {}; the gear is in effect, "
              "the decimation is not", device.name(), **requested, *stream, applied.error().to_string());
  }
}

}  // namespace zarn::sdk::detail
