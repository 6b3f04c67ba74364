#pragma once
// Our analytics client: the batch request the service takes, and the event each queue record becomes.

#include <zarn/nlohmann_json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

struct ClientOptions {
  std::string api_key;
  std::string endpoint;
  std::chrono::milliseconds timeout{30'000};
};

// Fails when the key is missing, when no endpoint is given and the build names none, or when the endpoint is
// neither https nor plain http on this machine.
std::expected<ClientOptions, std::string> build_client_options(std::string_view api_key, std::string_view host);

using EventUuid = std::array<std::uint8_t, 16>;

struct ClientEvent {
  std::string event;
  std::string distinct_id;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  std::optional<std::string> timestamp;
  EventUuid uuid{};
};

// A version-8 UUID from the SHA-256 of the record's four length-prefixed texts, so a record sent twice carries
// the same UUID both times.
EventUuid event_uuid(const AnalyticsEvent& record);
std::string uuid_text(const EventUuid& uuid);

ClientEvent record_to_analytics_event(const AnalyticsEvent& record);

// The endpoint's "/batch/" path.
std::string batch_url(const ClientOptions& options);
std::string batch_body(const ClientOptions& options, std::span<const ClientEvent> events);

}  // namespace zarn::sdk::telemetry
