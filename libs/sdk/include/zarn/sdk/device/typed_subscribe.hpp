#pragma once
// Typed subscriptions through the device handle and the hub. A topic is served by the virtual pipeline when
// the device type defines it and the device offers no real resource that can stand in for it (subscribable,
// of the same schema); otherwise by the device's real stream. Both are shared with every other subscriber.
//
//   auto sub = sdk::device_subscribe_typed<core::schemas::ImuData>(dev, "imu_data/palm");
//   auto tf = sdk::subscribe_global<core::schemas::FrameTransforms>("tf");   // merged over every glove
//   auto own = sdk::device_subscribe_contribution(dev, "tf");                 // this glove's part of it

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zarn/core/schemas/convertible.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::core::schemas {
struct FrameTransforms;
}

namespace zarn::sdk {

// The schema ids that can be subscribed: those of the conversion table (every payload type but the upgrade
// requests, the recorder's own records and the example device's output).
bool is_subscribable_schema(std::uint16_t id);

template <class T>
concept SubscribableType = core::schemas::ConvertiblePayload<T>;

namespace detail {

// What the untyped steps hand to the typed wrappers.
struct SubscriptionParts {
  std::string topic;
  std::string device_name;
  SubscriptionHubPtr hub;
  HubSubscription sub;
  std::uint8_t data_format = 0;
};

std::expected<SubscriptionParts, SdkError> device_subscribe(const Device& device, std::string_view topic,
                                                            std::uint16_t schema_id, std::string_view type_name);
std::expected<SubscriptionParts, SdkError> global_subscribe(std::string_view resource, std::uint16_t schema_id,
                                                            std::string_view type_name);

template <class T>
std::expected<Subscription<T>, SdkError> wrap(std::expected<SubscriptionParts, SdkError> p) {
  if (!p) return std::unexpected(std::move(p.error()));
  return Subscription<T>(std::move(p->topic), std::move(p->device_name), std::move(p->hub), std::move(p->sub),
                         p->data_format);
}

}  // namespace detail

// The typed subscribe of one device topic (real or virtual).
template <SubscribableType T>
std::expected<Subscription<T>, SdkError> device_subscribe_typed(const Device& device, std::string_view topic) {
  return detail::wrap<T>(detail::device_subscribe(device, topic, *core::schemas::schema_id_of<T>(),
                                                  core::schemas::qualified_name<T>()));
}

// A global virtual resource merged over every registered device that provides it.
template <SubscribableType T>
std::expected<Subscription<T>, SdkError> subscribe_global(std::string_view resource) {
  return detail::wrap<T>(
      detail::global_subscribe(resource, *core::schemas::schema_id_of<T>(), core::schemas::qualified_name<T>()));
}

// This device's own stream of a global resource.
std::expected<Subscription<core::schemas::FrameTransforms>, SdkError> device_subscribe_contribution(
    const Device& device, std::string_view resource);

// Whether the topic goes to the virtual pipeline (the device type defines it and no real resource shadows it).
bool device_prefers_virtual(const Device& device, std::string_view topic);
// Whether the hub knows the path as a virtual resource of this device.
bool device_is_virtual_resource(const Device& device, std::string_view path);

// Registers a newly built device with the process-wide hub: its type and store, its client, its subscribable
// topics and all its resources, in that order.
void register_device_with_hub(const Device& device, SdkParamStorePtr store);

}  // namespace zarn::sdk
