/*
 * Subscribes to a topic whose type is known only at run time and hands each message out as JSON.
 * The schema's operations supply the id and type path for subscribing, and later the storage and
 * readers for decoding.
 */
#include "zarn/sdk/subscription/value_subscription.hpp"

#include <utility>

#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::sdk {

// Decodes into a temporary value of the schema's type and converts that to JSON, so the result
// does not refer to the message. Receive and decode errors both come back through decode_message.
std::expected<core::json::Value, SdkError> ValueSubscription::decoded(std::expected<HubMessage, SdkError> m) const {
  core::schemas::SchemaValue value(*ops_);
  if (auto e = decode_message(std::move(m), data_format(), value.get(), ops_->readers)) {
    return std::unexpected(std::move(*e));
  }
  return value.to_json_value();
}

std::expected<ValueSubscription, SdkError> device_subscribe_value(const Device& device, std::string_view topic,
                                                                  const core::schemas::SchemaOps& ops) {
  auto p = detail::device_subscribe(device, topic, ops.id, ops.readers.type_path());
  if (!p) return std::unexpected(std::move(p.error()));
  return ValueSubscription(SubscriptionBase(std::move(p->topic), std::move(p->device_name), std::move(p->hub),
                                            std::move(p->sub), p->data_format),
                           ops);
}

}  // namespace zarn::sdk
