// Global virtual subscriptions: one resource of every registered device that provides it, merged into one
// stream under "__global__"; and a device's own contribution to such a resource.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/core/schemas/registry.hpp"
#include "debug_text.hpp"
#include "subscription_hub/state.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
using State = SubscriptionHub::State;

// The one schema that subscribe_device_contribution accepts.
constexpr std::uint16_t kFrameTransformsId = 0x8004;

// The first row of the name that is marked global.
const VirtualResourceDef* find_global_def(const State& st, std::uint8_t type, std::string_view name) {
  for (const auto& row : st.table(type)) {
    if (row.name == name && row.global) return &row;
  }
  return nullptr;
}

// Copies one device's messages into the merged channel, one such task per device. It ends when the
// merged channel has no receivers left or when the device's channel closes; a lag is recorded and
// the loop goes on.
asio::awaitable<void> forward_global_merge_task(std::string resource, std::string device,
                                                rt::broadcast::Receiver<HubMessage> source,
                                                rt::broadcast::Sender<HubMessage> tx) {
  for (;;) {
    auto r = co_await source.recv();
    if (r) {
      if (!tx.send(std::move(*r))) {
        log::debug(kHubTarget, "Global merge forwarder for '{}' from device '{}': no receivers, stopping", resource,
                   device);
        break;
      }
      continue;
    }
    if (r.error().is_lagged()) {
      // Counted under the device's own name and not under the global one, so the loss shows up in
      // that device's totals.
      add_lagged_messages(device, resource, r.error().lagged);
      log::warn(kHubTarget, "Global merge forwarder for '{}' from device '{}': lagged {} messages", resource, device,
                r.error().lagged);
      continue;
    }
    log::debug(kHubTarget, "Global merge forwarder for '{}' from device '{}': source closed", resource, device);
    break;
  }
}

// The merged entry's forwarder: it ends when nobody reads the merged channel or no source is left, and the
// entry goes with it, so that no holder waits on a channel nothing feeds.
asio::awaitable<void> monitor_global_subscription_task(std::weak_ptr<State> hub, std::string resource,
                                                       rt::broadcast::Sender<HubMessage> tx,
                                                       std::vector<rt::JoinHandle<void>> merges,
                                                       std::chrono::milliseconds interval, StaleFlag instance,
                                                       EndFlag ended) {
  for (;;) {
    // Both conditions are looked at once per interval, so the entry can outlive its last reader or
    // source by up to that time.
    co_await rt::sleep(interval);
    if (tx.receiver_count() == 0) {
      log::debug(kHubTarget, "Global virtual subscription '{}': no receivers, stopping monitor", resource);
      break;
    }
    // An empty list would also satisfy this, but the caller starts the monitor only after at least
    // one device was merged.
    if (std::ranges::all_of(merges, [](const auto& m) { return m.is_finished(); })) {
      log::debug(kHubTarget, "Global virtual subscription '{}': every source ended, stopping monitor", resource);
      break;
    }
  }
  // The task holds the hub's state weakly, so waiting here does not keep it alive; if it is gone,
  // there is no entry to drop. The stale flag's address tells this instance from a later one under
  // the same key.
  if (auto st = hub.lock()) st->drop_ended_virtual(HubKey(kGlobalDeviceName, resource), instance.get(), ended);
}

// Adds a reference to an existing entry, or returns nullopt if there is none. The shared lock
// keeps the entry from being erased between look-up and count; the count is atomic because several
// callers may hold that lock together.
std::optional<HubSubscription> reuse_global(State& st, const HubKey& key, std::string_view form) {
  std::shared_lock lock(st.virtual_mu);
  auto it = st.virtuals.find(key);
  if (it == st.virtuals.end()) return std::nullopt;
  auto n = it->second.ref_count->fetch_add(1) + 1;
  log::debug(kHubTarget, "Reusing global virtual subscription for '{}' (ref_count={}{})", key.second, n, form);
  return reference_of(it->second, 0);
}

}  // namespace

// Checks the schema before subscribing. The first registered device whose type defines the
// resource as global decides the expected schema; the others are not compared. Whether that device
// has a client yet is left to subscribe_virtual_global.
std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_virtual_global_typed(std::string_view resource,
                                                                                         std::uint16_t schema_id,
                                                                                         std::string_view type_name) {
  std::optional<std::uint16_t> found;
  {
    std::shared_lock lock(st_->devices_mu);
    for (const auto& [name, dev] : st_->devices) {
      if (const auto* def = find_global_def(*st_, dev.device_type, resource)) {
        found = def->schema_id;
        break;
      }
    }
  }
  if (!found) {
    log::error(kHubTarget, "subscribe_virtual_global_typed: no connected device provides resource '{}'", resource);
    return std::unexpected(SdkError::path_not_found(std::string(resource)));
  }
  if (*found != schema_id) {
    return std::unexpected(SdkError::internal(fmt::format("Type mismatch for global '{}': expected {}, got {}",
                                                          resource, core::schemas::schema_type_name(*found),
                                                          type_name)));
  }
  return subscribe_virtual_global(resource);
}

// Joins the existing merged entry or builds one from every registered device that provides the
// resource and has a client. Each device's stream gets a forwarding task into one channel, and a
// monitor ends the whole when it is no longer read or fed. One working device is enough for
// success.
std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_virtual_global(std::string_view resource) {
  const HubKey key(kGlobalDeviceName, resource);
  if (auto sub = reuse_global(*st_, key, "")) return std::move(*sub);
  std::lock_guard creation(st_->virtual_creation_mu);
  // Asked again under the creation lock: a caller that waited for it may find that the one before
  // has just built the entry. Without this, both would build a merge and the second would replace
  // the first in the map.
  if (auto sub = reuse_global(*st_, key, ", after lock")) return std::move(*sub);

  // Names and clients are copied out so that the subscribe calls below run without `devices_mu`.
  std::vector<std::pair<std::string, HubClientPtr>> candidates;
  {
    std::shared_lock lock(st_->devices_mu);
    for (const auto& [name, dev] : st_->devices) {
      if (find_global_def(*st_, dev.device_type, resource) == nullptr) continue;
      if (!dev.device) {
        log::warn(kHubTarget,
                  "subscribe_virtual_global: device '{}' has global resource '{}' but Device handle not set "
                  "(set_device not called)",
                  name, resource);
        continue;
      }
      candidates.emplace_back(name, dev.device);
    }
  }
  if (candidates.empty()) {
    log::error(kHubTarget, "subscribe_virtual_global: no devices found with global resource '{}'", resource);
    return std::unexpected(SdkError::path_not_found(std::string(resource)));
  }
  if (log::enabled(kHubTarget, log::Level::Debug)) {
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(c.first);
    log::debug(kHubTarget, "subscribe_virtual_global: found {} device(s) for global resource '{}': {}",
               candidates.size(), resource, quoted_list(names));
  }

  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kHubChannelCapacity);
  VirtualSubscriptionEntry entry(tx);
  std::optional<SdkError> last_failure;
  for (const auto& [device, client] : candidates) {
    auto sub = subscribe_virtual_untyped(device, resource, client);
    if (!sub) {
      log::warn(kHubTarget,
                "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', "
                "skipping: {}",
                resource, device, sub.error().to_string());
      // Kept so that the caller learns a real cause if no device works out.
      last_failure = std::move(sub.error());
      continue;
    }
    entry.member_subscriptions.emplace_back(device, std::string(resource));
    // Records which reference was taken on the device, with the stale flag of that instance, so
    // that it can be given back later.
    entry.upstreams.push_back(Upstream{device, std::string(resource), sub->stale});
    entry.merge_tasks.push_back(rt::spawn(
        hub_runtime_handle(), forward_global_merge_task(std::string(resource), device, std::move(sub->receiver), tx)));
  }
  // There was at least one candidate, and each one that failed set `last_failure`, so it holds a
  // value here.
  if (entry.member_subscriptions.empty()) return std::unexpected(std::move(*last_failure));
  // An extra receiver per device keeps that device's channel from having no readers while the
  // merged entry lives, even if its forwarding task has ended. A device entry that has already
  // gone is passed over.
  for (const auto& [device, name] : entry.member_subscriptions) {
    std::shared_lock lock(st_->virtual_mu);
    if (auto it = st_->virtuals.find(HubKey(device, name)); it != st_->virtuals.end()) {
      entry.held_receivers.push_back(it->second.sender.subscribe());
    }
  }
  auto stale = std::make_shared<std::atomic<bool>>(false);
  auto ended = make_end_flag();
  // Read now for the log line at the end, since `entry` may have been moved into the map by then.
  const auto members = entry.member_subscriptions.size();
  // The monitor gets its own copies of the task handles; the entry keeps its own, which
  // unregister_device would use to abort them.
  entry.forwarder = rt::spawn(hub_runtime_handle(),
                              monitor_global_subscription_task(st_->weak_from_this(), std::string(resource), tx,
                                                               entry.merge_tasks,
                                                               st_->options.global_monitor_interval, stale, ended));
  entry.device = std::string(kGlobalDeviceName);
  // Starts at 1 for the caller's own reference; reuse_global adds the later ones.
  entry.ref_count = std::make_shared<std::atomic<std::uint64_t>>(1);
  entry.stale = stale;
  std::vector<Upstream> orphaned;
  {
    std::unique_lock lock(st_->virtual_mu);
    // The monitor may finish before the entry is in the map, for example when every source closes
    // at once. Inserting it then would leave an entry with no monitor to remove it, so only its
    // upstream references are kept, to be released.
    if (ended->load()) {
      orphaned = std::move(entry.upstreams);
    } else {
      st_->virtuals.insert_or_assign(key, std::move(entry));
    }
  }
  // Done after `virtual_mu` is let go; in the usual case the list is empty.
  st_->release_upstreams(orphaned, true);
  log::debug(kHubTarget, "Created global virtual subscription for '{}' (merged {} device(s))", resource, members);
  return HubSubscription{std::move(rx), 0, std::move(stale)};
}

// Subscribes to what a single device adds to a global resource, under the device's own name. The
// checks run from general to specific: the device must be registered, its type must define the
// resource as global, the schema must be the frame transforms one, and it must allow subscribing.
std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_device_contribution(std::string_view device,
                                                                                        std::string_view resource,
                                                                                        const HubClientPtr& client) {
  auto type = registered_device_type(device);
  if (!type) return std::unexpected(std::move(type.error()));
  const auto* def = find_global_def(*st_, *type, resource);
  if (def == nullptr) return std::unexpected(SdkError::path_not_found(std::string(resource)));
  const auto& type_name = core::schemas::qualified_name<core::schemas::FrameTransforms>();
  if (def->schema_id != kFrameTransformsId) {
    return std::unexpected(SdkError::internal(fmt::format("Type mismatch for device contribution '{}': expected {}, got {}",
                                                          resource, type_name,
                                                          core::schemas::schema_type_name(def->schema_id))));
  }
  if (!virtual_resource_has_access_subscribe(*def)) {
    return std::unexpected(
        SdkError::internal(fmt::format("Global virtual resource '{}' is not subscribable", resource)));
  }
  return subscribe_virtual(device, resource, client, kFrameTransformsId, type_name);
}

}  // namespace zarn::sdk
