#pragma once
// The typed subscription of device_subscribe_typed for the type of its schema operations (a subscribable type),
// each frame given as its JSON value: for code that serves every type by schema id, which then compiles nothing
// per type. The same hub entry, checks and decoding as Subscription<T>.
//
//   auto sub = sdk::device_subscribe_value(dev, "imu_data/palm", *core::schemas::schema_ops_by_id(id));
//   auto f = sub->on_recv();           // a select branch of std::expected<core::json::Value, SdkError>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {

class ValueSubscription : public SubscriptionBase {
 public:
  ValueSubscription(SubscriptionBase base, const core::schemas::SchemaOps& ops)
      : SubscriptionBase(std::move(base)), ops_(&ops) {}

  using RecvBranch = DecodedBranch<ValueSubscription, core::json::Value>;
  RecvBranch on_recv() { return RecvBranch{MessageBranch{this}, this}; }

 private:
  friend RecvBranch;
  std::expected<core::json::Value, SdkError> decoded(std::expected<HubMessage, SdkError> m) const;

  const core::schemas::SchemaOps* ops_;
};

std::expected<ValueSubscription, SdkError> device_subscribe_value(const Device& device, std::string_view topic,
                                                                  const core::schemas::SchemaOps& ops);

}  // namespace zarn::sdk
