#pragma once
// The process-wide subscription hub: every consumer of device data in the process shares device topic streams
// and computed (virtual) streams through it. It registers the connected devices, opens each device topic once
// and fans its payloads out undecoded through broadcast channels of 1024 messages, runs the handlers of the
// virtual resources, merges global virtual resources over devices under "__global__", and changes stream rates.
//
//   auto hub = sdk::subscription_hub();
//   hub->register_device(sn, type, store);  hub->set_device(sn, client);  ...
//   auto sub = hub->subscribe_real_topic(sn, "tactile", client);   // one reference of the shared entry
//   ... sub->receiver ...
//   hub->release_subscription(sn, "tactile", sub->stale.get());    // the last release stops the device stream
//
// Lock order, the only one in which they nest: the virtual creation lock, then one map lock (devices, real,
// virtual), then the statistics registry lock, then one tracker lock or a parameter store's locks. No map lock
// is held while a device is called; the creation lock is. Tasks run on the hub's own runtime, whose workers are
// named "subscription-hub" (cut to the system's 15 bytes).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/resource_info.hpp"
#include "zarn/sdk/subscription_hub/hub_client.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {

// The device name under which merged global subscriptions are kept.
inline constexpr std::string_view kGlobalDeviceName = "__global__";
inline constexpr std::size_t kHubChannelCapacity = 1024;

// The stale flag of one hub entry, shared by every subscription made from it; set only when the entry's device
// is unregistered. Its address also names the entry: a release that passes it acts on that entry only.
using StaleFlag = std::shared_ptr<std::atomic<bool>>;

struct HubSubscription {
  rt::broadcast::Receiver<HubMessage> receiver;
  std::uint16_t stream_id = 0;  // 0 for virtual and global entries
  StaleFlag stale;
};

// Dependency name -> bytes: GET replies of plain and optional dependencies, TOML text of virtual parameters.
using VirtualInputs = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// Starts the computation of one virtual resource: it makes its output channel, spawns its task on the runtime
// and returns the output receiver. The stream input is the receiver of the first streamed dependency (a closed
// channel when there is none). The hub forwards every output message unchanged and never aborts the task.
using VirtualHandlerFactory = std::function<std::expected<rt::broadcast::Receiver<HubMessage>, SdkError>(
    rt::broadcast::Receiver<HubMessage> stream_input, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime)>;

// The factory of a handler key, or an empty function when no computation is available for it.
VirtualHandlerFactory default_virtual_handler_factory(VirtualHandler handler);

struct HubOptions {
  // The virtual resource table of a device type code.
  std::function<std::span<const VirtualResourceDef>(std::uint8_t)> tables = virtual_resources_for_device_type;
  std::function<VirtualHandlerFactory(VirtualHandler)> handlers = default_virtual_handler_factory;
  // How often a merged global subscription checks that someone still reads it.
  std::chrono::milliseconds global_monitor_interval{1000};
};

class SubscriptionHub {
 public:
  // A hub of its own (tests); the process uses subscription_hub().
  static std::shared_ptr<SubscriptionHub> create(HubOptions options = {});
  ~SubscriptionHub();
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  // ---- Devices -------------------------------------------------------------------------------
  // Replaces an earlier record of the name; its subscriptions stay.
  void register_device(std::string_view name, std::uint8_t device_type, SdkParamStorePtr store);
  void set_device(std::string_view name, HubClientPtr client);
  void set_real_topics(std::string_view name, std::set<std::string> topics);
  void set_real_resources(std::string_view name, std::set<std::string> resources);
  // Removes the device and every real and virtual subscription keyed with its name, whatever their counts: their
  // holders see stale set and their channels close. "__global__" entries stay.
  void unregister_device(std::string_view name);

  std::expected<std::uint8_t, SdkError> registered_device_type(std::string_view name) const;
  SdkParamStorePtr sdk_param_store_of(std::string_view name) const;
  bool is_virtual_resource(std::string_view name, std::string_view resource) const;
  std::optional<std::uint16_t> virtual_resource_schema_id(std::string_view name, std::string_view resource) const;
  std::vector<TopicInfo> available_virtual_topics(std::string_view name, bool include_internal) const;
  std::vector<ResourceInfo> available_virtual_resources(std::string_view name, bool include_internal) const;
  // Clears the cached hand models of every registered device of that user.
  void mark_user_hand_urdf_updated(std::string_view user_id, Handedness side) const;
  bool virtual_resource_defined(std::uint8_t device_type, std::string_view resource) const;
  // Read or written, never streamed.
  bool is_virtual_param(std::uint8_t device_type, std::string_view resource) const;

  // ---- Real topics ---------------------------------------------------------------------------
  std::expected<HubSubscription, SdkError> subscribe_real_topic(std::string_view device, std::string_view topic,
                                                                const HubClientPtr& client);
  // Gives one reference back. `entry` (a subscription's stale flag) limits it to the entry it came from;
  // without it the key decides. Virtual and "__global__" keys go to release_virtual.
  void release_subscription(std::string_view device, std::string_view topic,
                            const std::atomic<bool>* entry = nullptr);

  // ---- Virtual resources ---------------------------------------------------------------------
  std::expected<HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view device,
                                                                     std::string_view resource,
                                                                     const HubClientPtr& client);
  // The typed entry: `schema_id` and `type_name` are the requested type's id and full type name.
  std::expected<HubSubscription, SdkError> subscribe_virtual(std::string_view device, std::string_view resource,
                                                             const HubClientPtr& client, std::uint16_t schema_id,
                                                             std::string_view type_name);
  std::expected<HubSubscription, SdkError> subscribe_virtual_global_typed(std::string_view resource,
                                                                          std::uint16_t schema_id,
                                                                          std::string_view type_name);
  std::expected<HubSubscription, SdkError> subscribe_virtual_global(std::string_view resource);
  // One device's own stream of a global resource (a FrameTransforms stream).
  std::expected<HubSubscription, SdkError> subscribe_device_contribution(std::string_view device,
                                                                         std::string_view resource,
                                                                         const HubClientPtr& client);
  void release_virtual(std::string_view device, std::string_view resource, const std::atomic<bool>* entry = nullptr);

  // ---- Rate control --------------------------------------------------------------------------
  std::expected<std::optional<std::uint16_t>, SdkError> get_stream_rate(std::string_view device,
                                                                        std::string_view topic) const;
  // Blocking: the device is asked. The rate it applied.
  std::expected<std::uint16_t, SdkError> set_stream_rate(std::string_view device, std::string_view topic,
                                                         std::uint16_t requested_hz);

  // ---- For tests and diagnostics --------------------------------------------------------------
  std::optional<std::uint64_t> real_ref_count(std::string_view device, std::string_view topic) const;
  std::optional<std::uint64_t> virtual_ref_count(std::string_view device, std::string_view resource) const;
  std::size_t virtual_entry_count() const;

  struct State;

 private:
  explicit SubscriptionHub(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

using SubscriptionHubPtr = std::shared_ptr<SubscriptionHub>;

// The one hub of the process, made on first use.
const SubscriptionHubPtr& subscription_hub();
// The hub's background runtime, built on first use and never shut down.
const rt::RuntimeHandle& hub_runtime_handle();

// ---- Rate control helpers -------------------------------------------------------------------
// native / requested rounded to the nearest whole number (halves up), at least 1; 1 for requested 0 or >= native.
std::uint16_t rate_decimation_factor(std::uint16_t native_hz, std::uint16_t requested_hz);
// The real stream whose rate a topic's rate changes, for the device types that have rate control.
std::optional<std::string_view> rate_control_root_stream(std::uint8_t device_type, std::string_view topic);

}  // namespace zarn::sdk
