#pragma once
// What every analytics event carries besides its payload: the application context, the registry of connected
// devices, the event category, and the record an event becomes before it is queued.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

enum class EventType : std::uint8_t { Behavior = 0, Status = 1, Data = 2, Error = 3 };

// "behavior", "status", "data" or "error": the event's `event_type` and the first part of its name.
std::string_view event_type_text(EventType type);

struct AppContext {
  std::string plat_source;
  std::string software_version;
};

// Only the first context stored in a process takes effect.
void store_app_context(AppContext context);
// Null until a context was stored.
const AppContext* app_context();

struct DeviceTelemetryContext {
  std::string device_side;  // "left", "right" or empty
  std::string sn;           // sha256_hex of the serial number; the clear serial never leaves the registry key
  std::string firmware_version;
  std::uint64_t registration_seq = 0;
  bool device_mode_known = false;
  std::uint8_t device_mode = 0;
  bool close_reported = false;
  std::uint8_t device_type = 0;  // 0 unknown, 1 glove, 2 ZH2 hand, 3 ZH1 hand
};

// Registers under the clear serial number, replacing an earlier context; sets a fresh `registration_seq`.
void register_device_context(std::string_view serial, DeviceTelemetryContext context);
std::optional<DeviceTelemetryContext> lookup_device_context(std::string_view serial);
void unregister_device_context(std::string_view serial);
// True once per registration: sets `close_reported` when a context exists and it was clear.
bool mark_connect_close_reported(std::string_view serial);

// 64 lowercase hexadecimal digits of the SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

struct AnalyticsEvent {
  std::string event;
  std::string distinct_id;
  std::string properties;  // compact JSON text, empty when it could not be serialised
  std::string timestamp;   // RFC 3339, UTC

  friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};

}  // namespace zarn::sdk::telemetry
