/*
 * Turns queued analytics records into the JSON body and address of a batch request; sending is
 * left to the caller. build_client_options checks the key and endpoint first,
 * record_to_analytics_event converts each record, and batch_url and batch_body combine the two.
 * Nothing is shared between calls, and an event's UUID depends only on its record, so a repeated
 * conversion gives the same one.
 */
#include "telemetry/analytics_client.hpp"

#include <algorithm>

#include "telemetry/digest.hpp"
#include "telemetry/settings.hpp"
#include "telemetry/text.hpp"
#include "support/time_text.hpp"
#include "zarn/sdk/net/url.hpp"

namespace zarn::sdk::telemetry {
namespace {

// Writes the length as 8 bytes, lowest first, then the text. Without the lengths, the fields "ab",
// "c" and "a", "bc" would join to the same bytes and get the same UUID.
void append_length_prefixed(std::string& out, const std::string& text) {
  const std::uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>(len >> (8 * i));
  out += text;
}

}  // namespace

std::expected<ClientOptions, std::string> build_client_options(std::string_view api_key, std::string_view host) {
  if (api_key.empty()) return std::unexpected(std::string("the analytics project key is missing"));
  // An empty host falls back to the build's own, which may be empty too; hence the second check.
  std::string endpoint(host.empty() ? settings::kBuildHost : host);
  if (endpoint.empty()) return std::unexpected(std::string("no analytics endpoint is configured"));
  // The key travels in every request, so plain http is only for this machine.
  if (!net::scheme_allowed(endpoint)) {
    return std::unexpected(std::string("the analytics endpoint must be an https address"));
  }
  return ClientOptions{std::string(api_key), std::move(endpoint)};
}

EventUuid event_uuid(const AnalyticsEvent& record) {
  std::string material;
  // The 32 is four length prefixes of 8 bytes each.
  material.reserve(32 + record.event.size() + record.distinct_id.size() + record.properties.size() +
                   record.timestamp.size());
  // The field order is part of the UUID: reordering would give a record already sent a new
  // identity.
  for (const auto* field : {&record.event, &record.distinct_id, &record.properties, &record.timestamp}) {
    append_length_prefixed(material, *field);
  }
  const auto digest = sha256(material);
  EventUuid uuid{};
  std::copy_n(digest.begin(), uuid.size(), uuid.begin());
  // Puts version 8 in the high four bits, so 0x3F becomes 0x8F. The next line sets the top two
  // bits of byte 8 to binary 10, the standard variant, so 0xFF becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x80);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

// Splits the 32 digits as 8-4-4-4-12.
std::string uuid_text(const EventUuid& uuid) {
  const std::string hex = lower_hex(uuid.data(), uuid.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

ClientEvent record_to_analytics_event(const AnalyticsEvent& record) {
  ClientEvent event;
  event.event = record.event;
  event.distinct_id = record.distinct_id;
  if (!record.properties.empty()) {
    // Parsing without exceptions yields a discarded value on bad text. That, or JSON that is not
    // an object, leaves the properties as an empty object and the event is still sent.
    auto parsed = nlohmann::ordered_json::parse(record.properties, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) event.properties = std::move(parsed);
  }
  // A timestamp that does not parse is left out of the request. The UUID still uses the record's
  // original text.
  if (const auto time = parse_rfc3339(record.timestamp)) event.timestamp = rfc3339_utc(*time);
  event.uuid = event_uuid(record);
  return event;
}

std::string batch_url(const ClientOptions& options) {
  std::string_view base = options.endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  // Trailing slashes are gone by now, so "host//" and "host" both give "host/batch/".
  return std::string(base) + "/batch/";
}

std::string batch_body(const ClientOptions& options, std::span<const ClientEvent> events) {
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    nlohmann::ordered_json item;
    item["api_key"] = options.api_key;
    item["uuid"] = uuid_text(e.uuid);
    item["event"] = e.event;
    item["$distinct_id"] = e.distinct_id;
    item["properties"] = e.properties;
    if (e.timestamp) item["timestamp"] = *e.timestamp;
    batch.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["api_key"] = options.api_key;
  body["historical_migration"] = false;
  body["batch"] = std::move(batch);
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw, and one bad text would
  // lose the whole batch.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zarn::sdk::telemetry
