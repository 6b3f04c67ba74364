/*
 * Turns an event into its queued form in two stages. event_properties first builds the object with
 * payload, type, sequence number, application and device facts; build_analytics_event later takes
 * a JSON value, adds the identity and host facts and serialises the result to text. The sequence
 * counter is the one piece of state here, shared by all threads of the process.
 */
#include "telemetry/envelope.hpp"

#include <atomic>

#include "telemetry/log.hpp"

namespace zarn::sdk::telemetry {
namespace {

// Relaxed increments still give every caller a different number; they order no other memory
// between threads.
std::atomic<std::uint64_t> g_event_seq{0};

// The codes do not follow the names: 2 is hand2 and 3 is hand1. An unknown code gives nothing, and
// the device_type key is then left out.
std::optional<std::string_view> device_type_text(std::uint8_t code) {
  switch (code) {
    case 1: return "glove";
    case 2: return "hand2";
    case 3: return "hand1";
    default: return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json event_properties(const std::optional<nlohmann::ordered_json>& payload, EventType type,
                                        const std::optional<DeviceTelemetryContext>& device) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  if (payload && payload->is_object() && !payload->empty()) props["payload"] = *payload;
  props["event_type"] = event_type_text(type);
  // fetch_add returns the value before the increment, so the first event of a process carries 0.
  props["seq"] = g_event_seq.fetch_add(1, std::memory_order_relaxed);
  if (const AppContext* app = app_context()) {
    props["plat_source"] = app->plat_source;
    props["software_version"] = app->software_version;
  } else {
    log::warn(log::kContextTarget, "telemetry: AppContext 未定型，事件缺 plat_source / software_version");
  }
  if (device) {
    // Facts that are unknown or empty are left out instead of being sent blank; sn is written
    // whenever there is a device context.
    if (const auto text = device_type_text(device->device_type)) props["device_type"] = *text;
    if (!device->device_side.empty()) props["device_side"] = device->device_side;
    props["sn"] = device->sn;
    if (!device->firmware_version.empty()) props["firmware_version"] = device->firmware_version;
  }
  return props;
}

void add_common_properties(nlohmann::ordered_json& properties, const EventIdentity& identity, const HostFacts& host) {
  // A key the event already holds wins, so an event with its own env keeps it.
  const auto add = [&](const char* key, const std::string& value) {
    if (!properties.contains(key)) properties[key] = value;
  };
  add("env", identity.environment);
  add("system", host.system);
  if (host.hardware) add("hardware", *host.hardware);
  add("session_id", identity.session_id);
}

AnalyticsEvent build_analytics_event(const EventIdentity& identity, std::string_view name,
                                     const nlohmann::ordered_json& value, const HostFacts& host, SystemTime now) {
  // A value that is not an object is replaced by an empty one, because setting string keys on an
  // array or a number would throw.
  nlohmann::ordered_json props = value.is_object() ? value : nlohmann::ordered_json::object();
  add_common_properties(props, identity, host);
  AnalyticsEvent event{std::string(name), identity.distinct_id, {}, rfc3339_utc(now)};
  try {
    event.properties = props.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    event.properties.clear();  // text that is not UTF-8; the event still goes out
  }
  return event;
}

}  // namespace zarn::sdk::telemetry
