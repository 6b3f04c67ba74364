#pragma once
// The envelope every event receives: its property object and the record it becomes before it is queued.

#include <zarn/nlohmann_json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/host_facts.hpp"
#include "support/time_text.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

// The property object of one event around an already serialised payload record (added only when it is an
// object with at least one entry). Draws the next `seq`.
nlohmann::ordered_json event_properties(const std::optional<nlohmann::ordered_json>& payload, EventType type,
                                        const std::optional<DeviceTelemetryContext>& device);

// What the process's telemetry state gives every event.
struct EventIdentity {
  std::string distinct_id;
  std::string environment;
  std::string session_id;
};

// Adds `env`, `system`, `hardware` (when known) and `session_id` where the object does not hold them already.
void add_common_properties(nlohmann::ordered_json& properties, const EventIdentity& identity, const HostFacts& host);

AnalyticsEvent build_analytics_event(const EventIdentity& identity, std::string_view name,
                                     const nlohmann::ordered_json& value, const HostFacts& host, SystemTime now);

}  // namespace zarn::sdk::telemetry
