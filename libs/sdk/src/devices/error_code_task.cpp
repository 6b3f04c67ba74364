// The error-code task of one glove or ZH2: subscribed at registration, then one line set per decoded frame.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devices/error_code_log.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"

namespace zarn::sdk::error_codes {
namespace {

namespace log = rt::log;
using core::schemas::HmsCodesFrame;
using core::schemas::HmsErrorHistory;

bool advertises(const Device& device, std::string_view path) { return device.resource_info(path).has_value(); }

// Kept out of the coroutine: its frame then holds no temporaries of these calls.
void read_history(const std::optional<std::expected<std::vector<std::uint8_t>, SdkError>>& history,
                  const std::string& sn, ErrorCodeState& state) {
  if (!history) return;
  if (!*history) {
    log::warn(kTarget, "{} error history read failed: {}", sn, history->error().to_string());
    return;
  }
  auto decoded = core::deserialize_postcard<HmsErrorHistory>(**history);
  if (!decoded) {
    log::warn(kTarget, "{} error history decode failed ({} bytes): {}", sn, (*history)->size(),
              core::to_string(decoded.error()));
    return;
  }
  state.pending = glove_history_events(*decoded);
}

}  // namespace

void handle_error_code_frame(Family family, const std::string& sn, ErrorCodeState& state,
                             const std::vector<std::uint8_t>& bytes) {
  auto frame = core::deserialize_postcard<HmsCodesFrame>(bytes);
  if (!frame) {
    log::warn(kTarget, "{} hms_codes frame decode failed ({} bytes): {}", sn, bytes.size(),
              core::to_string(frame.error()));
    return;
  }
  std::vector<ErrorEvent> events;
  if (family == Family::Glove) {
    events = glove_error_events(state, *frame);
  } else {
    events = hand2_error_events(state, *frame);
  }
  emit_error_events(family, sn, events);
  summarize_error_events(family, sn, events);
  if (state.frames % 10 == 0) log_still_active(family, sn, state.active);
}

namespace {

asio::awaitable<void> error_code_task(std::string sn, ErrorCodeState state, client::RawStream stream, Family family) {
  for (;;) {
    auto message = co_await stream.recv();
    if (!message) {
      if (message.error().kind == client::ClientError::Kind::Lagged) {
        log::warn(kTarget, "{} hms_codes stream lagged, {} frames dropped", sn, message.error().count);
        continue;
      }
      log::debug(kTarget, "{} hms_codes stream ended: {}", sn, message.error().to_string());
      co_return;
    }
    handle_error_code_frame(family, sn, state, **message);
  }
}

}  // namespace

void start_error_code_log(std::string_view name, const Device& device) {
  const DeviceType type = device.type_code();
  if (type != kDeviceGlove && type != kDeviceZh2) return;
  const Family family = type == kDeviceGlove ? Family::Glove : Family::Hand2;
  if (!advertises(device, "hms_codes")) {
    log::debug(kTarget, "{} error-code stream not provided by this firmware, skipped",
               device.client_device()->serial_number());
    return;
  }
  const bool history = family == Family::Glove && advertises(device, "hms_history");
  // Subscribed here, before any other task of the connection can: a later subscriber of "hms_codes" joins this
  // stream and sees only the frames after it, while this one holds every frame from the device's first, whose
  // attach fields and before-power-off codes come only once.
  HmsCodesStream setup = open_hms_codes(device, history);
  const std::string_view module = family == Family::Glove ? kGloveTarget : kHand2Target;
  ErrorCodeState state;
  read_history(setup.history, setup.serial_number, state);
  if (!setup.stream) {
    log::debug(module, "[{}] hms_codes subscribe failed, error-code log disabled: {}", name,
               setup.stream.error().to_string());
    return;
  }
  rt::spawn(client::runtime_handle(*device.client_device()),
            error_code_task(std::move(setup.serial_number), std::move(state), std::move(*setup.stream), family));
}

void log_device_error_codes(std::string_view name, const Device& device) { start_error_code_log(name, device); }

}  // namespace zarn::sdk::error_codes
