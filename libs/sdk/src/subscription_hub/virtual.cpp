// Virtual subscriptions: the shared stream of one virtual resource of one device, computed by its handler from
// the resource's dependencies (real topics, other virtual resources, parameters and values read once), with
// exact reference counts along the chain, and the forwarder that moves the handler's output into the hub.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/core/schemas/registry.hpp"
#include "subscription_hub/state.hpp"
#include "zarn/sdk/params/value.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
using State = SubscriptionHub::State;

SdkError not_registered(std::string_view device) {
  return SdkError::internal(fmt::format("Device '{}' not registered", device));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

asio::awaitable<void> forward_virtual_topic_task(std::weak_ptr<State> hub, std::string device, std::string resource,
                                                 rt::broadcast::Receiver<HubMessage> output,
                                                 rt::broadcast::Sender<HubMessage> tx, StaleFlag instance,
                                                 EndFlag ended) {
  std::optional<rt::broadcast::Receiver<HubMessage>> out(std::move(output));
  for (;;) {
    if (tx.receiver_count() == 0) {
      log::debug(kHubTarget, "Virtual subscription '{}': no receivers, stopping forwarder", resource);
      break;
    }
    auto r = co_await out->recv();
    if (r) {
      (void)tx.send(std::move(*r));
      continue;
    }
    if (r.error().is_lagged()) {
      add_lagged_messages(device, resource, r.error().lagged);
      log::warn(kHubTarget, "Virtual subscription '{}' lagged {} messages", resource, r.error().lagged);
      continue;
    }
    log::debug(kHubTarget, "Virtual subscription '{}': handler closed", resource);
    break;
  }
  out.reset();  // the handler learns that nobody reads it any more
  if (auto st = hub.lock()) st->drop_ended_virtual(HubKey(device, resource), instance.get(), ended);
}

// What differs between the typed creation and the recursive untyped one.
struct CreationStyle {
  std::string_view who;     // prefix of the error records
  std::string_view suffix;  // of the "Created ..." record
  std::set<std::string>* resolving;  // the resolution path; none: each virtual dependency starts one of its own
};

// The dependencies resolved so far; released again unless the creation completes.
struct Resolution {
  State& st;
  std::string_view device;
  std::vector<Upstream> taken;
  std::optional<rt::broadcast::Receiver<HubMessage>> stream_input;
  std::vector<rt::broadcast::Receiver<HubMessage>> held;
  VirtualInputs inputs;
  bool done = false;

  ~Resolution() {
    if (done) return;
    stream_input.reset();
    held.clear();
    st.release_upstreams(taken, false);
  }
  void add(std::string_view name, HubSubscription sub) {
    taken.push_back(Upstream{std::string(device), std::string(name), std::move(sub.stale)});
    if (!stream_input) {
      stream_input.emplace(std::move(sub.receiver));
    } else {
      held.push_back(std::move(sub.receiver));
    }
  }
};

void fetch_optional_dependencies(State& st, std::string_view device, const HubClientPtr& client,
                                 const VirtualResourceDef& def, VirtualInputs& inputs) {
  for (auto name : def.optional_dependencies) {
    bool advertised = false;
    {
      std::shared_lock lock(st.devices_mu);
      auto it = st.devices.find(std::string(device));
      advertised = it != st.devices.end() && it->second.real_resources.contains(std::string(name));
    }
    if (!advertised) {
      log::debug(kHubTarget,
                 "Optional dependency '{}' of '{}' is not a real resource advertised by device '{}' (only device "
                 "resources are supported as optional dependencies); skipping",
                 name, def.name, device);
      continue;
    }
    auto bytes = client->get_raw(name);
    if (!bytes) {
      log::info(kHubTarget, "Optional dependency '{}' of '{}' unavailable on device '{}': {}", name, def.name, device,
                bytes.error().to_string());
      continue;
    }
    inputs.insert_or_assign(std::string(name), std::move(*bytes));
  }
}

// The creation of a new entry, with the creation lock held and no entry under the key.
std::expected<HubSubscription, SdkError> create_virtual(State& st, std::string_view device, std::string_view resource,
                                                        std::uint8_t type, const VirtualResourceDef& def,
                                                        const HubClientPtr& client, const CreationStyle& style) {
  {
    std::shared_lock lock(st.devices_mu);
    auto it = st.devices.find(std::string(device));
    if (it == st.devices.end()) {
      log::error(kHubTarget, "{}: device '{}' not registered during dependency check", style.who, device);
      return std::unexpected(not_registered(device));
    }
    for (auto dep : def.dependencies) {
      if (!it->second.real_resources.contains(std::string(dep)) && st.find_def(type, dep) == nullptr) {
        return std::unexpected(SdkError::dependency_not_met(std::string(resource), std::string(dep)));
      }
    }
  }
  VirtualHandlerFactory factory;
  if (def.handler) factory = st.options.handlers(*def.handler);
  if (!factory) return std::unexpected(SdkError::internal(fmt::format("No handler for virtual resource '{}'", resource)));

  std::set<std::string> real_topics;
  {
    std::shared_lock lock(st.devices_mu);
    if (auto it = st.devices.find(std::string(device)); it != st.devices.end()) real_topics = it->second.real_topics;
  }
  Resolution res{st, device, {}, std::nullopt, {}, {}};
  for (auto name : def.dependencies) {
    std::optional<std::expected<HubSubscription, SdkError>> sub;
    if (real_topics.contains(std::string(name))) {
      sub.emplace(st.subscribe_real(device, name, client));
    } else if (st.is_virtual_param_of(type, name)) {
      auto store = SubscriptionHub::State::store_of(st, device);
      if (!store) return std::unexpected(not_registered(device));
      auto value = store->get(name);
      res.inputs.insert_or_assign(std::string(name), value ? bytes_of(to_inline_toml(*value))
                                                           : std::vector<std::uint8_t>{});
      continue;
    } else if (st.find_def(type, name) != nullptr) {
      if (style.resolving != nullptr) {
        sub.emplace(st.subscribe_virtual_untyped(device, name, client, style.resolving));
      } else {
        std::set<std::string> path;
        sub.emplace(st.subscribe_virtual_untyped(device, name, client, &path));
      }
    } else {
      auto bytes = client->get_raw(name);
      if (!bytes) return std::unexpected(SdkError(bytes.error()));
      res.inputs.insert_or_assign(std::string(name), std::move(*bytes));
      continue;
    }
    if (!*sub) return std::unexpected(std::move(sub->error()));
    res.add(name, std::move(**sub));
  }
  fetch_optional_dependencies(st, device, client, def, res.inputs);
  if (!res.stream_input) {
    auto closed = rt::broadcast::channel<HubMessage>(1);
    res.stream_input.emplace(std::move(closed.second));
  }
  auto store = SubscriptionHub::State::store_of(st, device);
  if (!store) {
    log::error(kHubTarget, "{}: device '{}' not registered when getting sdk_param_store", style.who, device);
    return std::unexpected(not_registered(device));
  }
  auto output = factory(std::move(*res.stream_input), std::move(store), std::move(res.inputs), hub_runtime_handle());
  res.stream_input.reset();
  if (!output) return std::unexpected(std::move(output.error()));

  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kHubChannelCapacity);
  auto stale = std::make_shared<std::atomic<bool>>(false);
  auto ended = make_end_flag();
  auto forwarder = rt::spawn(hub_runtime_handle(), forward_virtual_topic_task(st.weak_from_this(), std::string(device),
                                                                              std::string(resource),
                                                                              std::move(*output), tx, stale, ended));
  VirtualSubscriptionEntry entry(std::move(tx));
  entry.dependencies.assign(def.dependencies.begin(), def.dependencies.end());
  entry.device = std::string(device);
  entry.held_receivers = std::move(res.held);
  entry.forwarder = std::move(forwarder);
  entry.ref_count = std::make_shared<std::atomic<std::uint64_t>>(1);
  entry.stale = stale;
  entry.upstreams = std::move(res.taken);
  res.done = true;
  std::vector<Upstream> orphaned;
  {
    std::unique_lock lock(st.virtual_mu);
    if (ended->load()) {
      orphaned = std::move(entry.upstreams);
    } else {
      st.virtuals.insert_or_assign(HubKey(device, resource), std::move(entry));
    }
  }
  st.release_upstreams(orphaned, false);
  log::debug(kHubTarget, "Created virtual subscription for '{}' on device '{}'{}", resource, device, style.suffix);
  return HubSubscription{std::move(rx), 0, std::move(stale)};
}

// A new reference on the entry of the key, when there is one.
std::optional<HubSubscription> reuse(State& st, const HubKey& key, std::string_view form) {
  std::shared_lock lock(st.virtual_mu);
  auto it = st.virtuals.find(key);
  if (it == st.virtuals.end()) return std::nullopt;
  auto n = it->second.ref_count->fetch_add(1) + 1;
  log::debug(kHubTarget, "Reusing virtual subscription for '{}' on device '{}' (ref_count={}{})", key.second, key.first,
             n, form);
  return reference_of(it->second, 0);
}

}  // namespace

SdkParamStorePtr SubscriptionHub::State::store_of(const State& st, std::string_view device) {
  std::shared_lock lock(st.devices_mu);
  auto it = st.devices.find(std::string(device));
  return it == st.devices.end() ? nullptr : it->second.param_store;
}

std::expected<HubSubscription, SdkError> SubscriptionHub::State::subscribe_virtual_untyped(
    std::string_view device, std::string_view resource, const HubClientPtr& client, std::set<std::string>* resolving) {
  auto [pos, inserted] = resolving->insert(std::string(resource));
  if (!inserted) {
    return std::unexpected(SdkError::internal(fmt::format("Circular dependency detected: '{}' depends on itself",
                                                          resource)));
  }
  struct Leave {
    std::set<std::string>* set;
    std::set<std::string>::iterator pos;
    ~Leave() { set->erase(pos); }
  } leave{resolving, pos};

  auto type = device_type_of(device);
  if (!type) {
    log::error(kHubTarget, "device routing lookup: device '{}' not registered", device);
    return std::unexpected(not_registered(device));
  }
  const auto* def = find_def(*type, resource);
  if (def == nullptr) return std::unexpected(SdkError::path_not_found(std::string(resource)));
  const HubKey key(device, resource);
  if (auto sub = reuse(*this, key, ", recursive")) return std::move(*sub);
  std::lock_guard creation(virtual_creation_mu);
  if (auto sub = reuse(*this, key, ", double-check recursive")) return std::move(*sub);
  return create_virtual(*this, device, resource, *type, *def, client,
                        CreationStyle{"subscribe_virtual_untyped_inner", " (recursive)", resolving});
}

void SubscriptionHub::State::release_upstreams(const std::vector<Upstream>& ups, bool merged) {
  for (const auto& u : ups) {
    if (merged) {
      release_virtual(u.device, u.name, u.entry.get());
    } else {
      release(u.device, u.name, u.entry.get());
    }
  }
}

void SubscriptionHub::State::release_virtual(std::string_view device, std::string_view resource,
                                             const std::atomic<bool>* entry) {
  std::vector<Upstream> ups;
  bool merged = false;
  {
    std::unique_lock lock(virtual_mu);
    auto it = virtuals.find(HubKey(device, resource));
    if (it == virtuals.end() || (entry != nullptr && it->second.stale.get() != entry)) {
      log::debug(kHubTarget, "release_virtual: no active subscription for '{}' on device '{}' (nor under __global__)",
                 resource, device);
      return;
    }
    auto& e = it->second;
    const auto p = e.ref_count->fetch_sub(1);
    if (p == 0) {
      e.ref_count->fetch_add(1);
      log::warn(kHubTarget,
                "Attempted to release virtual subscription for '{}' on device '{}' with ref_count already 0", resource,
                device);
      return;
    }
    log::debug(kHubTarget, "Releasing virtual subscription for '{}' on device '{}' (ref_count: {} -> {})", resource,
               device, p, p - 1);
    if (p > 1) return;
    log::debug(kHubTarget, "Cleaning up virtual subscription for '{}' on device '{}'", resource, device);
    merged = e.device == kGlobalDeviceName;
    ups = std::move(e.upstreams);
    e.forwarder.abort();
    for (auto& t : e.merge_tasks) t.abort();
    virtuals.erase(it);
  }
  release_upstreams(ups, merged);
}

void SubscriptionHub::State::drop_ended_virtual(const HubKey& key, const std::atomic<bool>* entry,
                                                const EndFlag& ended) {
  std::vector<Upstream> ups;
  bool merged = false;
  {
    std::unique_lock lock(virtual_mu);
    ended->store(true);
    auto it = virtuals.find(key);
    if (it == virtuals.end() || it->second.stale.get() != entry) return;
    merged = it->second.device == kGlobalDeviceName;
    ups = std::move(it->second.upstreams);
    for (auto& t : it->second.merge_tasks) t.abort();
    virtuals.erase(it);
  }
  release_upstreams(ups, merged);
}

std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_virtual_untyped(std::string_view device,
                                                                                    std::string_view resource,
                                                                                    const HubClientPtr& client) {
  std::set<std::string> resolving;
  return st_->subscribe_virtual_untyped(device, resource, client, &resolving);
}

std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_virtual(std::string_view device,
                                                                            std::string_view resource,
                                                                            const HubClientPtr& client,
                                                                            std::uint16_t schema_id,
                                                                            std::string_view type_name) {
  auto type = registered_device_type(device);
  if (!type) return std::unexpected(std::move(type.error()));
  const auto* def = st_->find_def(*type, resource);
  if (def == nullptr) return std::unexpected(SdkError::path_not_found(std::string(resource)));
  if (def->schema_id != schema_id) {
    return std::unexpected(SdkError::internal(fmt::format("Type mismatch for '{}': expected {}, got {}", resource,
                                                          core::schemas::schema_type_name(def->schema_id), type_name)));
  }
  if (!virtual_resource_has_access_subscribe(*def)) {
    return std::unexpected(SdkError::internal(fmt::format("Virtual resource '{}' is not subscribable", resource)));
  }
  const HubKey key(device, resource);
  if (auto sub = reuse(*st_, key, "")) return std::move(*sub);
  std::lock_guard creation(st_->virtual_creation_mu);
  if (auto sub = reuse(*st_, key, ", after lock")) return std::move(*sub);
  return create_virtual(*st_, device, resource, *type, *def, client, CreationStyle{"subscribe_virtual", "", nullptr});
}

void SubscriptionHub::release_virtual(std::string_view device, std::string_view resource,
                                      const std::atomic<bool>* entry) {
  st_->release_virtual(device, resource, entry);
}

}  // namespace zarn::sdk
