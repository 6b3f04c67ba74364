// The device handle's typed SUBSCRIBE: the choice between the virtual pipeline and the device's real stream,
// the checks of a real topic, global and contribution subscriptions, and the device's registration with the hub.

#include "zarn/sdk/device/typed_subscribe.hpp"

#include <set>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/path_rules.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
// Opens typed subscriptions through the shared hub, which serves either a virtual resource or the
// device's own topic. device_subscribe checks the path and the connection, lets
// device_prefers_virtual pick the source, and checks the device's row only when the real topic is
// chosen. The hub's result is returned together with the topic, the device name, the hub and a
// payload encoding. register_device_with_hub gives the hub the client, the parameter store and the
// path lists of a device.
constexpr std::string_view kTypedSubscribeTarget = "zarn_sdk::device";

}  // namespace

bool is_subscribable_schema(std::uint16_t id) { return core::schemas::convertible_schema_ops(id) != nullptr; }

// The real resource wins only if it can be subscribed and declares the same nonzero schema as the
// virtual output. A real row with schema 0 therefore keeps the virtual pipeline and logs a
// warning.
bool device_prefers_virtual(const Device& device, std::string_view topic) {
  const auto& hub = subscription_hub();
  auto virtual_schema = hub->virtual_resource_schema_id(device.name(), topic);
  // False here means only that no virtual definition exists. The device may lack the topic too,
  // which device_subscribe then reports as path_not_found.
  if (!virtual_schema) return false;
  auto real = client::find_resource(*device.client_device(), topic);
  if (!real) return true;
  if (real->schema_id != 0 && real->can_sub() && real->schema_id == *virtual_schema) {
    log::info(kTypedSubscribeTarget,
              "[{}] '{}' is provided by the device as a real resource; subscribing to it instead of the virtual "
              "pipeline",
              device.name(), topic);
    return false;
  }
  log::warn(kTypedSubscribeTarget,
            "[{}] device provides real resource '{}' but it cannot shadow the virtual definition (can_sub={}, "
            "schema_id={:#06x}, virtual output {:#06x}); keeping virtual subscription",
            device.name(), topic, real->can_sub(), real->schema_id, *virtual_schema);
  return true;
}

bool device_is_virtual_resource(const Device& device, std::string_view path) {
  return subscription_hub()->is_virtual_resource(device.name(), path);
}

namespace detail {

std::expected<SubscriptionParts, SdkError> device_subscribe(const Device& device, std::string_view topic,
                                                            std::uint16_t schema_id, std::string_view type_name) {
  log::info(kTypedSubscribeTarget, "[{}] SUBSCRIBE {}", device.name(), topic);
  // A malformed path is reported before a lost connection, so the caller gets the path error even
  // while disconnected.
  if (auto ok = validate_topic_path(topic); !ok) return std::unexpected(ok.error());
  const auto& client_device = device.client_device();
  if (!client::DeviceManager::is_connected(*client_device)) return std::unexpected(SdkError::disconnected());
  const auto& hub = subscription_hub();
  auto client = hub_client_for(client_device);
  if (device_prefers_virtual(device, topic)) {
    auto sub = hub->subscribe_virtual(device.name(), topic, client, schema_id, type_name);
    if (!sub) return std::unexpected(std::move(sub.error()));
    // The virtual branch never reads a device row, so the encoding is passed as 0, and the schema
    // check is left to the hub, which receives schema_id and type_name.
    return SubscriptionParts{std::string(topic), device.name(), hub, std::move(*sub), 0};
  }
  auto row = client->find_resource(topic);
  if (!row) return std::unexpected(SdkError::path_not_found(std::string(topic)));
  if (!row->can_sub) return std::unexpected(SdkError::access_denied(std::string(topic), "SUB"));
  // A row with schema 0 declares no type and is accepted for whatever type the caller asked for. A
  // nonzero schema must equal the requested one.
  if (row->schema_id != 0 && row->schema_id != schema_id) {
    return std::unexpected(SdkError::schema_mismatch(schema_id, row->schema_id, std::string(topic)));
  }
  auto sub = hub->subscribe_real_topic(device.name(), topic, client);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return SubscriptionParts{std::string(topic), device.name(), hub, std::move(*sub), row->payload_encoding};
}

// No device takes part, so there is neither a connection check nor a real topic to fall back to.
// The parts carry kGlobalDeviceName in place of a device name.
std::expected<SubscriptionParts, SdkError> global_subscribe(std::string_view resource, std::uint16_t schema_id,
                                                            std::string_view type_name) {
  const auto& hub = subscription_hub();
  auto sub = hub->subscribe_virtual_global_typed(resource, schema_id, type_name);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return SubscriptionParts{std::string(resource), std::string(kGlobalDeviceName), hub, std::move(*sub), 0};
}

}  // namespace detail

// The value type is fixed to FrameTransforms, so no schema id is passed. Unlike device_subscribe,
// this checks the path but not the connection.
std::expected<Subscription<core::schemas::FrameTransforms>, SdkError> device_subscribe_contribution(
    const Device& device, std::string_view resource) {
  if (auto ok = validate_topic_path(resource); !ok) return std::unexpected(ok.error());
  const auto& hub = subscription_hub();
  auto sub = hub->subscribe_device_contribution(device.name(), resource, hub_client_for(device.client_device()));
  if (!sub) return std::unexpected(std::move(sub.error()));
  return Subscription<core::schemas::FrameTransforms>(std::string(resource), device.name(), hub, std::move(*sub), 0);
}

// Every capability row goes into resources, and only the subscribable ones into topics as well. A
// path that can only be read or written is thus known to the hub as a real resource but not as a
// real topic.
void register_device_with_hub(const Device& device, SdkParamStorePtr store) {
  const auto& hub = subscription_hub();
  std::set<std::string> topics;
  std::set<std::string> resources;
  for (const auto& row : client::capability_resources(*device.client_device())) {
    if (row.can_sub()) topics.insert(row.path);
    resources.insert(row.path);
  }
  // The store is moved into the hub here and must not be used further down.
  hub->register_device(device.name(), device.type_code(), std::move(store));
  hub->set_device(device.name(), hub_client_for(device.client_device()));
  hub->set_real_topics(device.name(), std::move(topics));
  hub->set_real_resources(device.name(), std::move(resources));
}

}  // namespace zarn::sdk
