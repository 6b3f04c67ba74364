// The hub's device registry, its questions about virtual resources, device removal, and the process-wide
// instance with its runtime.

#include <cstdio>
#include <cstdlib>

#include "devices/example/example_handler.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_hand_2/handlers.hpp"
#include "debug_text.hpp"
#include "subscription_hub/relay.hpp"
#include "subscription_hub/state.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;

// Available through its dependencies: `path` holds the names on the current branch (a cycle is unavailable).
bool dependency_available(const SubscriptionHub::State& st, std::uint8_t type, std::string_view name,
                          const std::set<std::string>& real_resources, std::set<std::string>& path) {
  // Meeting a name that is already on the branch means a cycle: if a needs b and b needs a, the
  // second visit to a fails to insert and the answer is false.
  auto [it, inserted] = path.insert(std::string(name));
  if (!inserted) return false;
  bool ok = true;
  // A resource the device really has ends the recursion; its virtual definition, if there is one,
  // is not looked at.
  if (!real_resources.contains(*it)) {
    const auto* def = st.find_def(type, name);
    if (def == nullptr) {
      ok = false;
    } else {
      for (auto dep : def->dependencies) {
        if (!dependency_available(st, type, dep, real_resources, path)) {
          ok = false;
          break;
        }
      }
    }
  }
  // Taken off again when the branch is done, so that two dependencies may share a third without it
  // looking like a cycle.
  path.erase(std::string(name));
  return ok;
}

// Every direct dependency must be available, each checked with a fresh path. A definition without
// dependencies is available on any device of its type.
bool dependencies_available(const SubscriptionHub::State& st, std::uint8_t type, const VirtualResourceDef& def,
                            const std::set<std::string>& real_resources) {
  for (auto dep : def.dependencies) {
    std::set<std::string> path;
    if (!dependency_available(st, type, dep, real_resources, path)) return false;
  }
  return true;
}

// Changes one registered device's entry under the exclusive lock. For an unknown name it warns and
// drops the value, so register_device has to come before the setters that use this.
template <class F>
void set_field(SubscriptionHub::State& st, std::string_view name, const char* what, F&& f) {
  std::unique_lock lock(st.devices_mu);
  auto it = st.devices.find(std::string(name));
  if (it == st.devices.end()) {
    log::warn(kHubTarget, "{}: device '{}' not registered", what, name);
    return;
  }
  f(it->second);
}

}  // namespace

// A resource counts as a parameter if it can be read or written but not subscribed to; one that
// allows both is treated as a topic.
bool SubscriptionHub::State::is_virtual_param_of(std::uint8_t device_type, std::string_view name) const {
  const auto* def = find_def(device_type, name);
  if (def == nullptr) return false;
  return (virtual_resource_has_access_get(*def) || virtual_resource_has_access_set(*def)) &&
         !virtual_resource_has_access_subscribe(*def);
}

// Tries the families in turn: an empty result from the second means the handler is not one of its
// own, and the last one answers for whatever remains.
VirtualHandlerFactory default_virtual_handler_factory(VirtualHandler handler) {
  if (handler == VirtualHandler::Example) return example::example_factory;
  if (auto zh2 = zh2::zh2_handler_factory(handler)) return zh2;
  return glove::glove_handler_factory(handler);
}

// The state has a shared pointer of its own, apart from the hub's, so that background tasks can
// hold it weakly and notice when it is gone.
std::shared_ptr<SubscriptionHub> SubscriptionHub::create(HubOptions options) {
  auto st = std::make_shared<State>();
  st->options = std::move(options);
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub(std::move(st)));
}

SubscriptionHub::~SubscriptionHub() = default;

// Both live until the process ends and are never torn down: tasks of the hub may still run while other static
// objects go away at exit.
const SubscriptionHubPtr& subscription_hub() {
  static const auto* hub = new SubscriptionHubPtr(SubscriptionHub::create());
  return *hub;
}

// Built on first use, once even if several threads arrive together. Callers get a reference and no
// error to handle, so a runtime that cannot start ends the process.
const rt::RuntimeHandle& hub_runtime_handle() {
  static const auto* runtime = new rt::RuntimeHandle([] {
    rt::RuntimeOptions o;
    o.thread_name = "subscription-hub";
    // Its tasks forward frames and never block: a thread per core would only add wake-ups between them.
    o.workers = 2;
    auto r = rt::Runtime::multi_thread(std::move(o));
    if (!r) {
      std::fprintf(stderr, "Failed to create background runtime for SubscriptionHub: %s\n",
                   std::string(rt::to_string(r.error())).c_str());
      std::abort();
    }
    return std::move(*r);
  }());
  return *runtime;
}

// Replaces any entry of the same name as a whole, so the client, topics and resources set for an
// earlier registration are lost and must be set again. Streams already open under that name are
// not touched.
void SubscriptionHub::register_device(std::string_view name, std::uint8_t device_type, SdkParamStorePtr store) {
  std::unique_lock lock(st_->devices_mu);
  HubDeviceEntry entry;
  entry.param_store = std::move(store);
  entry.device_type = device_type;
  st_->devices.insert_or_assign(std::string(name), std::move(entry));
}

void SubscriptionHub::set_device(std::string_view name, HubClientPtr client) {
  set_field(*st_, name, "set_device", [&](HubDeviceEntry& e) { e.device = std::move(client); });
}

void SubscriptionHub::set_real_topics(std::string_view name, std::set<std::string> topics) {
  set_field(*st_, name, "set_real_topics", [&](HubDeviceEntry& e) { e.real_topics = std::move(topics); });
}

void SubscriptionHub::set_real_resources(std::string_view name, std::set<std::string> resources) {
  set_field(*st_, name, "set_real_resources", [&](HubDeviceEntry& e) { e.real_resources = std::move(resources); });
}

// Removes the device first, so that new look-ups stop finding it, then its real streams, then its
// virtual ones. Each step takes one lock and lets it go before the next, so no two are held
// together. A merged entry under the global name has another key and stays; its monitor drops it
// once every source has ended.
void SubscriptionHub::unregister_device(std::string_view name) {
  {
    std::unique_lock lock(st_->devices_mu);
    if (st_->devices.erase(std::string(name)) > 0) {
      log::debug(kHubTarget, "unregister_device: device '{}' removed from hub", name);
    }
  }
  {
    std::unique_lock lock(st_->real_mu);
    for (auto it = st_->real.begin(); it != st_->real.end();) {
      if (it->first.first != name) {
        ++it;
        continue;
      }
      // Set before the relay stops, so a handle that checks the flag reports a disconnect on its
      // next receive.
      it->second.stale->store(true);
      it->second.relay->stop();
      log::debug(kHubTarget, "unregister_device: aborted stale subscription for '{}' on '{}' (stream_id={})",
                 it->first.second, name, it->second.stream_id);
      // erase() returns the next position, so the loop must not advance on this path.
      it = st_->real.erase(it);
    }
  }
  std::unique_lock lock(st_->virtual_mu);
  for (auto it = st_->virtuals.begin(); it != st_->virtuals.end();) {
    if (it->first.first != name) {
      ++it;
      continue;
    }
    it->second.stale->store(true);
    it->second.forwarder.abort();
    // A plain per-device entry may have no merge tasks, and then this does nothing.
    for (auto& t : it->second.merge_tasks) t.abort();
    log::debug(kHubTarget, "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
               it->first.second, name);
    it = st_->virtuals.erase(it);
  }
}

// For callers that cannot go on without the type: an unknown device is logged as an error and
// returned as one, where the queries below answer with an empty result.
std::expected<std::uint8_t, SdkError> SubscriptionHub::registered_device_type(std::string_view name) const {
  if (auto t = st_->device_type_of(name)) return *t;
  log::error(kHubTarget, "device routing lookup: device '{}' not registered", name);
  return std::unexpected(SdkError::internal(fmt::format("Device '{}' not registered", name)));
}

// Null means either that the device is unknown or that it was registered without a store.
SdkParamStorePtr SubscriptionHub::sdk_param_store_of(std::string_view name) const {
  std::shared_lock lock(st_->devices_mu);
  auto it = st_->devices.find(std::string(name));
  return it == st_->devices.end() ? nullptr : it->second.param_store;
}

// False also covers a device that is not registered; only the warning in the log tells the two
// apart.
bool SubscriptionHub::is_virtual_resource(std::string_view name, std::string_view resource) const {
  auto type = st_->device_type_of(name);
  if (!type) {
    log::warn(kHubTarget, "is_virtual_resource: device '{}' not registered", name);
    return false;
  }
  return virtual_resource_defined(*type, resource);
}

// An unknown device and an undefined resource both give nullopt, without a log line.
std::optional<std::uint16_t> SubscriptionHub::virtual_resource_schema_id(std::string_view name,
                                                                         std::string_view resource) const {
  auto type = st_->device_type_of(name);
  if (!type) return std::nullopt;
  const auto* def = st_->find_def(*type, resource);
  if (def == nullptr) return std::nullopt;
  return def->schema_id;
}

// Lists the virtual resources that can be subscribed to and whose dependencies the device can
// meet. The lock is held to the end because `dev` refers into the map. An unknown device gives an
// empty list.
std::vector<TopicInfo> SubscriptionHub::available_virtual_topics(std::string_view name,
                                                                 bool include_internal) const {
  std::vector<TopicInfo> out;
  std::shared_lock lock(st_->devices_mu);
  auto it = st_->devices.find(std::string(name));
  if (it == st_->devices.end()) {
    log::warn(kHubTarget, "available_virtual_topics: device '{}' not registered", name);
    return out;
  }
  const auto& dev = it->second;
  for (const auto& def : st_->table(dev.device_type)) {
    if (!virtual_resource_has_access_subscribe(def)) continue;
    if (def.internal && !include_internal) continue;
    if (!dependencies_available(*st_, dev.device_type, def, dev.real_resources)) {
      // The two lists are put together only if the line will be written, as this runs for each
      // unavailable topic.
      if (log::enabled(kHubTarget, log::Level::Debug)) {
        log::debug(kHubTarget, "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})", def.name,
                   quoted_list(def.dependencies), quoted_list(dev.real_resources));
      }
      continue;
    }
    out.push_back(virtual_resource_to_resource_info(def));
  }
  return out;
}

// Unlike the topic list, this one also keeps resources that cannot be subscribed to, such as
// parameters, and skips unavailable ones without logging.
std::vector<ResourceInfo> SubscriptionHub::available_virtual_resources(std::string_view name,
                                                                       bool include_internal) const {
  std::vector<ResourceInfo> out;
  std::shared_lock lock(st_->devices_mu);
  auto it = st_->devices.find(std::string(name));
  if (it == st_->devices.end()) {
    log::warn(kHubTarget, "available_virtual_resources: device '{}' not registered", name);
    return out;
  }
  const auto& dev = it->second;
  for (const auto& def : st_->table(dev.device_type)) {
    if (def.internal && !include_internal) continue;
    if (!dependencies_available(*st_, dev.device_type, def, dev.real_resources)) continue;
    out.push_back(virtual_resource_descriptor(def));
  }
  return out;
}

// Goes through all devices, since one user may be set on several; those without a store or a user
// are passed over. The shared lock is enough because the map stays as it is and the change is made
// inside the store.
void SubscriptionHub::mark_user_hand_urdf_updated(std::string_view user_id, Handedness side) const {
  std::shared_lock lock(st_->devices_mu);
  for (const auto& [sn, dev] : st_->devices) {
    if (!dev.param_store) continue;
    auto user = dev.param_store->user();
    if (!user || *user != user_id) continue;
    dev.param_store->invalidate_hand_model();
    log::debug(kHubTarget, "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='{}', sn='{}', slot={})",
               user_id, sn, debug_name(side));
  }
}

bool SubscriptionHub::virtual_resource_defined(std::uint8_t device_type, std::string_view resource) const {
  return st_->find_def(device_type, resource) != nullptr;
}

bool SubscriptionHub::is_virtual_param(std::uint8_t device_type, std::string_view resource) const {
  return st_->is_virtual_param_of(device_type, resource);
}

// Nullopt means there is no entry, which is not the same as a count of 0. The count may change as
// soon as the lock is released.
std::optional<std::uint64_t> SubscriptionHub::real_ref_count(std::string_view device, std::string_view topic) const {
  std::shared_lock lock(st_->real_mu);
  auto it = st_->real.find(HubKey(device, topic));
  if (it == st_->real.end()) return std::nullopt;
  return it->second.ref_count->load();
}

std::optional<std::uint64_t> SubscriptionHub::virtual_ref_count(std::string_view device,
                                                                std::string_view resource) const {
  std::shared_lock lock(st_->virtual_mu);
  auto it = st_->virtuals.find(HubKey(device, resource));
  if (it == st_->virtuals.end()) return std::nullopt;
  return it->second.ref_count->load();
}

// Counts merged global entries along with the per-device ones, as both live in the same map.
std::size_t SubscriptionHub::virtual_entry_count() const {
  std::shared_lock lock(st_->virtual_mu);
  return st_->virtuals.size();
}

}  // namespace zarn::sdk
