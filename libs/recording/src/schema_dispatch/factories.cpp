// The three factories: one look-up of the schema id in the recordable table, then the untyped subscribe and
// the source of its kind.
#include <memory>
#include <string>
#include <utility>

#include "../event.hpp"
#include "zarn/recording/recordable.hpp"
#include "zarn/recording/schema_dispatch.hpp"
#include "zarn/recording/sources.hpp"
#include "zarn/sdk/device/observe_published.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::recording {
namespace {

using Made = std::expected<RecordingSubscriptionPtr, RecordingError>;

// The entry of the id; an unknown one is UnsupportedSchema, after the ERROR event when the factory has one.
std::expected<const RecordableSchema*, RecordingError> entry_of(std::uint16_t id, std::string_view refusal_event) {
  if (const auto* schema = recordable_schema(id)) return schema;
  if (!refusal_event.empty()) {
    log_event(rt::log::Level::Error, kDispatchTarget, refusal_event, {{"schema_id", std::to_string(id)}});
  }
  return std::unexpected(RecordingError::unsupported_schema(id));
}

Made subscription_source(std::expected<sdk::detail::SubscriptionParts, sdk::SdkError> parts,
                         const RecordableSchema& schema) {
  if (!parts) return std::unexpected(RecordingError::sdk(std::move(parts.error())));
  RecordedSubscription sub(std::move(parts->topic), std::move(parts->device_name), std::move(parts->hub),
                           std::move(parts->sub), parts->data_format);
  sub.read_until_closed();
  return std::make_unique<SubscriptionSource>(std::move(sub), schema);
}

}  // namespace

Made recording_subscription_for_schema(std::uint16_t schema_id, const sdk::Device& device, std::string_view topic) {
  auto schema = entry_of(schema_id, "Unsupported schema ID for recording subscription");
  if (!schema) return std::unexpected(std::move(schema.error()));
  return subscription_source(sdk::detail::device_subscribe(device, topic, schema_id, (*schema)->type_path), **schema);
}

// Straight to the hub: a global subscription needs no manager.
Made global_recording_subscription_for_schema(std::uint16_t schema_id, std::string_view topic) {
  auto schema = entry_of(schema_id, "Unsupported schema ID for global recording subscription");
  if (!schema) return std::unexpected(std::move(schema.error()));
  return subscription_source(sdk::detail::global_subscribe(topic, schema_id, (*schema)->type_path), **schema);
}

Made published_recording_subscription_for_schema(std::uint16_t schema_id, const sdk::Device& device,
                                                 std::string_view topic) {
  auto schema = entry_of(schema_id, {});
  if (!schema) return std::unexpected(std::move(schema.error()));
  auto stream = sdk::observe_published(device, topic, client::schema_rule_of_id(schema_id));
  if (!stream) return std::unexpected(RecordingError::sdk(std::move(stream.error())));
  return std::make_unique<TypedStreamSource>(std::move(stream->hold), stream->encoding, **schema);
}

}  // namespace zarn::recording
