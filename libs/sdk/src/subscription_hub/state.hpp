#pragma once
// The hub's state, shared by its parts (registry, real topics, virtual and global subscriptions, rate control).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk {

inline constexpr std::string_view kHubTarget = "zarn_sdk::subscription_hub";

using HubKey = std::pair<std::string, std::string>;
using RefCount = std::shared_ptr<std::atomic<std::uint64_t>>;
// Set by a forwarder or relay, under its map's write lock, once it has ended: an entry whose forwarder is gone
// before the entry could be inserted is never inserted.
using EndFlag = std::shared_ptr<std::atomic<bool>>;
inline EndFlag make_end_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct HubDeviceEntry {
  std::set<std::string> real_topics;
  std::set<std::string> real_resources;
  SdkParamStorePtr param_store;
  HubClientPtr device;
  std::uint8_t device_type = 0;
};

class TopicRelay;

struct RealSubscriptionEntry {
  rt::broadcast::Sender<HubMessage> sender;
  std::shared_ptr<TopicRelay> relay;  // stopped when the entry is removed
  RefCount ref_count;
  StaleFlag stale;
  std::uint16_t stream_id = 0;
  std::optional<std::uint16_t> current_rate;
};

// A reference an entry took for itself: the key it holds and the entry it came from.
struct Upstream {
  std::string device;
  std::string name;
  StaleFlag entry;
};

struct VirtualSubscriptionEntry {
  explicit VirtualSubscriptionEntry(rt::broadcast::Sender<HubMessage> tx) : sender(std::move(tx)) {}

  std::vector<rt::JoinHandle<void>> merge_tasks;
  std::vector<std::string> dependencies;
  std::string device;
  std::vector<HubKey> member_subscriptions;
  std::vector<rt::broadcast::Receiver<HubMessage>> held_receivers;
  rt::broadcast::Sender<HubMessage> sender;
  rt::JoinHandle<void> forwarder;
  RefCount ref_count;
  StaleFlag stale;
  // The references this entry holds: its device's upstream subscriptions, or a merged entry's members.
  std::vector<Upstream> upstreams;
};

struct SubscriptionHub::State : std::enable_shared_from_this<SubscriptionHub::State> {
  HubOptions options;

  mutable std::shared_mutex devices_mu;
  std::map<std::string, HubDeviceEntry> devices;
  mutable std::shared_mutex real_mu;
  std::map<HubKey, RealSubscriptionEntry> real;
  mutable std::shared_mutex virtual_mu;
  std::map<HubKey, VirtualSubscriptionEntry> virtuals;
  // Serialises the creation of virtual entries; re-entrant because creation recurses through dependencies.
  std::recursive_mutex virtual_creation_mu;

  std::span<const VirtualResourceDef> table(std::uint8_t device_type) const { return options.tables(device_type); }
  const VirtualResourceDef* find_def(std::uint8_t device_type, std::string_view name) const {
    for (const auto& row : table(device_type)) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }
  std::optional<std::uint8_t> device_type_of(std::string_view name) const {
    std::shared_lock lock(devices_mu);
    auto it = devices.find(std::string(name));
    if (it == devices.end()) return std::nullopt;
    return it->second.device_type;
  }
  bool is_virtual_param_of(std::uint8_t device_type, std::string_view name) const;
  static SdkParamStorePtr store_of(const State& st, std::string_view device);

  // Shared by the hub's parts.
  std::expected<HubSubscription, SdkError> subscribe_real(std::string_view device, std::string_view topic,
                                                          const HubClientPtr& client);
  void release(std::string_view device, std::string_view topic, const std::atomic<bool>* entry);
  void release_virtual(std::string_view device, std::string_view resource, const std::atomic<bool>* entry);
  std::expected<HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view device,
                                                                     std::string_view resource,
                                                                     const HubClientPtr& client,
                                                                     std::set<std::string>* resolving);
  // A forwarder's end: removes its own virtual entry (if still there) and gives back what it held.
  void drop_ended_virtual(const HubKey& key, const std::atomic<bool>* entry, const EndFlag& ended);
  // Gives back the references an entry held, in the order taken.
  void release_upstreams(const std::vector<Upstream>& ups, bool merged);
};

// The receiver of a new reference on an existing entry.
template <class Entry>
HubSubscription reference_of(Entry& e, std::uint16_t stream_id) {
  return HubSubscription{e.sender.subscribe(), stream_id, e.stale};
}

}  // namespace zarn::sdk
