// The manager's state, its scan and the resolution of a connect target.
#include "zarn/sdk/manager/sdk_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "manager/discovery.hpp"
#include "manager/sharing_jobs.hpp"
#include "manager/tasks.hpp"
#include "zarn/client/discovery/scan.hpp"
#include "zarn/client/manager/zenoh_connect.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/hand/usb_hand.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/zenoh_shared_routes.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
using client::DiscoveryRecord;
using client::TransportKind;

bool is_zenoh_address(std::string_view address) { return address.starts_with("zenoh://"); }

// The scan summary's label of a record: its transport, except that a Zenoh record without a "zenoh://"
// address counts as Udp.
std::string scan_label(const DiscoveryRecord& r) {
  if (r.transport == TransportKind::Zenoh && !is_zenoh_address(r.address)) return "Udp";
  return std::string(client::to_string(r.transport));
}

std::string scan_summary(const std::vector<DiscoveryRecord>& found) {
  std::map<std::string, std::size_t> counts;  // byte order of the labels
  // Each label starts from zero on its first access.
  for (const auto& r : found) ++counts[scan_label(r)];
  std::string out;
  for (const auto& [label, n] : counts) out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", label, n);
  return out;
}

// The holder of a device whose one session is taken, as SessionAlreadyExists carries it: a process of this user on
// this host that shares the device, when one does (its token answers); empty when no sharer answers.
std::string sharing_holder(const std::string& sn, bool known_shared) {
  const std::string key = key_safe_serial(sn);
  const std::string holder = "another process on this host, which shares it as zarn/" + key + "/@alive";
  if (known_shared) return holder;
  // The scan costs time and runs only when the caller has not already seen a sharer.
  const auto shared = client::run_zenoh_scan_guarded<DiscoveryRecord>(client::zenoh_scan_thread);
  // Both sides are brought to the key-safe form, so the match holds whether a record carries the
  // raw serial number or the converted one. Records without a serial number are passed over.
  const bool found = std::ranges::any_of(shared, [&](const DiscoveryRecord& r) { return r.sn && key_safe_serial(*r.sn) == key; });
  return found ? holder : std::string();
}

}  // namespace

SdkManager& SdkManager::instance() {
  static SdkManager* const manager = new SdkManager(SdkManagerOptions{});  // lives as long as the process
  return *manager;
}

// Each option left empty falls back to the product's own part. The client is held as a plain
// pointer, so one passed in must outlive the manager.
SdkManager::SdkManager(SdkManagerOptions o)
    : client_(o.client != nullptr ? o.client : &client::DeviceManager::manager()),
      scan_(o.scan ? std::move(o.scan) : std::function<std::vector<DiscoveryRecord>()>(discover_all)),
      telemetry_(o.telemetry ? std::move(o.telemetry) : product_connection_telemetry()),
      routes_(o.shared_routes ? std::move(o.shared_routes) : zenoh_shared_routes()),
      users_(o.users ? std::move(o.users) : file_user_registry()),
      background_(o.background ? std::move(o.background) : hub_runtime_handle()),
      sharing_jobs_(std::make_shared<sharing::SharingJobs>()) {
  // Started in the body, once the members in the list above are set, because the task works on
  // this manager through a reference.
  telemetry_task_ = rt::spawn(background_, connection_telemetry_task(*this, client_->subscribe_events()));
  // A bundle import that a killed process left half committed is finished before any user operation.
  if (auto recovered = recover_interrupted_import(); !recovered)
    log::warn(kManagerTarget, "failed to recover an interrupted user data import: {}", recovered.error().to_string());
}

// Ends everything that refers to this manager before its members go: first the sharing jobs,
// watchers and node tokens, then the telemetry task, the close jobs and the cleanup tasks.
SdkManager::~SdkManager() {
  stop_sharing_work();
  telemetry_task_.abort();
  (void)telemetry_task_.join_blocking();
  {  // a close job of the aborted task may still run on the blocking pool
    // A close job holds this mutex while it records, so taking it waits for a running job. Jobs
    // that start later read manager_gone and return without touching the manager; the mutex and
    // flag survive because each job shares their owner.
    std::lock_guard lock(close_jobs_->mu);
    close_jobs_->manager_gone = true;
  }
  std::vector<rt::JoinHandle<void>> cleanups;
  {
    std::lock_guard lock(cleanup_tasks_mu_);
    // The handles are taken out under the lock and joined without it, so that waiting for a task
    // does not keep the list locked.
    cleanups.swap(cleanup_tasks_);
  }
  for (auto& t : cleanups) {
    t.abort();
    (void)t.join_blocking();
  }
}

rt::broadcast::Receiver<client::ConnectionEvent> SdkManager::subscribe_manager_events() const {
  return client_->subscribe_events();
}

// Returns the one mutex that belongs to this name, created on first use. Work on the same name is
// serialized while other names go on in parallel. The shared pointer keeps the mutex usable after
// connect_locks_mu_ is released, which happens before the caller locks it.
std::shared_ptr<std::mutex> SdkManager::connect_lock(std::string_view name) {
  std::lock_guard lock(connect_locks_mu_);
  auto it = connect_locks_.find(name);
  if (it == connect_locks_.end()) it = connect_locks_.emplace(std::string(name), std::make_shared<std::mutex>()).first;
  return it->second;
}

// ---- Scan ----

std::expected<std::vector<DiscoveryRecord>, SdkError> SdkManager::client_scan() {
  // block_in_place yields nothing on a current-thread runtime, where blocking would stall the only
  // worker; that case becomes an error instead of an empty scan.
  auto found = rt::block_in_place([&] { return scan_(); });
  if (!found)
    return std::unexpected(
        SdkError(client::ClientError::of(client::ClientError::Kind::CurrentThreadRuntimeNotSupported)));
  return std::move(*found);
}

// Appends the native records to those already found. If the native scan fails, the input comes
// back unchanged, so one failing route does not hide the devices of the others.
std::vector<DiscoveryRecord> SdkManager::with_native(std::vector<DiscoveryRecord> found, std::string_view when) {
  auto native = scan_cpp_native();
  if (!native) {
    log::warn(kManagerTarget, "scan_cpp_native failed during {}: {}", when, native.error().to_string());
    return found;
  }
  found.insert(found.end(), std::make_move_iterator(native->begin()), std::make_move_iterator(native->end()));
  return found;
}

std::expected<std::vector<DiscoveryRecord>, SdkError> SdkManager::aggregate_scan() {
  auto found = client_scan();
  if (!found) return std::unexpected(std::move(found.error()));
  auto all = with_native(std::move(*found), "aggregate scan");
  // Stored even when empty, so devices that have gone leave the cache. A failed client scan
  // returned earlier and left the previous cache in place.
  replace_scan_cache(all);
  if (all.empty()) {
    log::info(kManagerTarget, "scan complete: no devices found");
  } else {
    log::info(kManagerTarget, "scan complete: {} device(s) total ({})", all.size(), scan_summary(all));
  }
  return all;
}

std::expected<std::vector<DiscoveryRecord>, SdkError> SdkManager::scan_cpp_native() {
  return std::vector<DiscoveryRecord>{};
}

std::expected<Device, SdkError> SdkManager::connect_cpp_native(NativeTarget target, std::string_view,
                                                               SdkConnectOptions) {
  // The driver of this build always refuses; nothing is registered and no table changes.
  auto hand = hand::UsbHand::open(target.sn ? std::optional<std::string_view>(*target.sn) : std::nullopt);
  return std::unexpected(
      SdkError::internal("hand open: " + (hand ? std::string("no native hand driver") : hand.error().to_string())));
}

std::vector<ScanCacheEntry> SdkManager::scan_cache() const {
  std::shared_lock lock(scan_cache_mu_);
  return scan_cache_;
}

void SdkManager::replace_scan_cache(std::vector<ScanCacheEntry> entries) {
  std::unique_lock lock(scan_cache_mu_);
  scan_cache_ = std::move(entries);
}

// Compares the serial number exactly as given, not in its key-safe form, and the first match in
// scan order wins. The result is a copy, because another scan may replace the cache once the lock
// is released.
std::optional<ScanCacheEntry> SdkManager::cached_by_sn(std::string_view sn) const {
  std::shared_lock lock(scan_cache_mu_);
  for (const auto& e : scan_cache_) {
    if (e.sn && *e.sn == sn) return e;
  }
  return std::nullopt;
}

// ---- Connect ----

std::expected<Device, SdkError> SdkManager::connect_target(ConnectTarget target, std::string_view name,
                                                           std::optional<SdkConnectOptions> options) {
  // The whole connect runs inside this lambda so that each early return passes the one telemetry
  // check below.
  auto result = [&]() -> std::expected<Device, SdkError> {
    if (auto valid = validate_device_name(name); !valid) return std::unexpected(std::move(valid.error()));
    const SdkConnectOptions o = options.value_or(SdkConnectOptions{});
    auto co = client_options(o);
    if (!co) return std::unexpected(std::move(co.error()));
    // Widened before the multiplication so that the product is computed in 64 bits: a step of 1000
    // ms and 10 steps store 10000. The value is not tied to this connection; a later connect
    // overwrites it.
    client::zenoh::zenoh_link_lease_ms().store(static_cast<std::uint64_t>(o.zenoh_lease_step_ms) * o.zenoh_lease_steps);
    // A protocol zarn cannot connect with is said before any connect, not found out through every road's time-out.
    if (auto protocol = client::zenoh_connect_protocol(); !protocol) return std::unexpected(SdkError(std::move(protocol.error())));
    // The alternative is visited by non-const reference so that a native target can be moved into
    // its connect.
    return std::visit(
        [&](auto& t) -> std::expected<Device, SdkError> {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ConnectTarget::Sn>) {
            return connect_sn(t.sn, name, o, *co);
          } else if constexpr (std::is_same_v<T, ConnectTarget::Address>) {
            return connect_address(t.address, name, o, *co);
          } else if constexpr (std::is_same_v<T, ConnectTarget::Handedness>) {
            return connect_handedness(t.side, name, o, *co);
          } else {
            if (o.attach_only) {
              return std::unexpected(
                  SdkError::unsupported_operation("attach-only connections are unavailable for native USB targets"));
            }
            return connect_cpp_native(std::move(t), name, o);
          }
        },
        target.value);
  }();
  // A device that was not found never got as far as a handshake, so it is not reported as a failed
  // one. An error of any other kind is, whichever step returned it.
  if (!result && result.error().kind != SdkErrorKind::DeviceNotFound)
    telemetry_->handshake_fail(result.error().to_string());
  return result;
}

// Looks in the cache, then in one fresh scan, and only then turns to Zenoh. Every road that
// succeeds ends in register_connected_device.
std::expected<Device, SdkError> SdkManager::connect_sn(const std::string& sn, std::string_view name,
                                                       const SdkConnectOptions& o, const client::ConnectOptions& co) {
  // A cache hit is used without scanning again, which makes repeated connects by serial number
  // quick.
  auto entry = cached_by_sn(sn);
  if (!entry) {
    auto found = client_scan();
    if (!found) return std::unexpected(std::move(found.error()));
    replace_scan_cache(with_native(std::move(*found), "SN fallback scan"));
    entry = cached_by_sn(sn);
  }
  const std::string key = key_safe_serial(sn);
  if (!entry) {
    // With neither attaching nor sharing allowed, the Zenoh road is closed and the scan's answer
    // is final.
    if (!o.attach_only && !o.share_via_zenoh) return std::unexpected(SdkError::device_not_found());
    log::info(kManagerTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", sn, key);
    if (o.attach_only) return zenoh_attach(sn, name, o);
    // Asking for a holder's token first avoids a connect attempt that nobody would answer. A
    // holder that is seen but cannot be reached gets its own error, since the device does exist.
    if (!routes_->holder_token_seen(key)) return std::unexpected(SdkError::device_not_found());
    if (auto unreached = routes_->unreachable_holder(key)) return std::unexpected(SdkError::device_unreached(*unreached));
    auto shared = zenoh_fallback(sn, name, o);
    // The fallback's own error is replaced, and as DeviceNotFound it also stays out of the
    // handshake telemetry.
    if (!shared) return std::unexpected(SdkError::device_not_found());
    return shared;
  }
  if (entry->transport == TransportKind::Usb && entry->address.starts_with(kNativeHandPrefix)) {
    if (o.attach_only) {
      return std::unexpected(
          SdkError::unsupported_operation("attach-only connections require an existing shared Zenoh session"));
    }
    return connect_cpp_native(NativeTarget{sn, 1}, name, o);
  }
  // The scan saw the device on a direct route, but an attachment may only join a shared session,
  // so the record's address is ignored and the device is asked for by its key. A Zenoh record goes
  // on to connect_entry with its own address.
  if (o.attach_only && entry->transport != TransportKind::Zenoh) return zenoh_attach(sn, name, o);
  return connect_entry(*entry, sn, name, o, co,
                       fmt::format("Direct connect failed for '{}', trying Zenoh (sn: {})...", sn, key));
}

// Always scans anew and ignores the cache, because the choice depends on how many devices of that
// side are present now. The native scan is not added here.
std::expected<Device, SdkError> SdkManager::connect_handedness(Handedness side, std::string_view name,
                                                               const SdkConnectOptions& o,
                                                               const client::ConnectOptions& co) {
  auto found = client_scan();
  if (!found) return std::unexpected(std::move(found.error()));
  // Stored as a copy, since the loop below moves the matching records out of the result.
  replace_scan_cache(*found);
  const char wanted = side == Handedness::Left ? 'J' : 'K';
  std::vector<DiscoveryRecord> side_entries;
  for (auto& r : *found) {
    // The side is read from the fourth character, so "ABCJ01" counts as left and "ABCK01" as
    // right. The size check keeps shorter serial numbers from being read past their end.
    if (r.sn && r.sn->size() >= 4 && (*r.sn)[3] == wanted) side_entries.push_back(std::move(r));
  }
  // Done before counting: one device seen over both USB and Zenoh gives two records and would
  // otherwise be refused as ambiguous.
  side_entries = dedupe_by_serial(std::move(side_entries));
  if (side_entries.empty()) return std::unexpected(SdkError::device_not_found());
  if (side_entries.size() > 1) {
    std::vector<std::string> sns;
    // Each record here has a serial number, because the filter above let no other through.
    for (const auto& r : side_entries) sns.push_back(*r.sn);
    return std::unexpected(SdkError::ambiguous_handedness(side, std::move(sns)));
  }
  const ScanCacheEntry& entry = side_entries.front();
  const std::string& sn = *entry.sn;
  // Unlike a connect by serial number, this goes by the key even when the record is already a
  // Zenoh one.
  if (o.attach_only) return zenoh_attach(sn, name, o);
  return connect_entry(entry, sn, name, o, co,
                       fmt::format("Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...",
                                   to_string(side), sn, key_safe_serial(sn)));
}

std::expected<Device, SdkError> SdkManager::connect_address(const std::string& address, std::string_view name,
                                                            const SdkConnectOptions& o,
                                                            const client::ConnectOptions& co) {
  auto route = classify_address(address, o.attach_only);
  if (!route) return std::unexpected(std::move(route.error()));
  if (route->kind == AddressRoute::Kind::Native) return connect_cpp_native(NativeTarget{route->native_sn, 1}, name, o);
  if (route->kind == AddressRoute::Kind::Zenoh) {
    // Returns a copy so that the cache lock is free again before any network work. The address
    // must match the cached text exactly.
    auto shared_entry = [&]() -> std::optional<ScanCacheEntry> {
      std::shared_lock lock(scan_cache_mu_);
      for (const auto& e : scan_cache_) {
        if (e.transport == TransportKind::Zenoh && e.address == address) return e;
      }
      return std::nullopt;
    };
    // Not cached: the hand is asked at its own endpoint (it names itself by its token), never by a broadcast
    // scan; an address where no Zenoh hand answers is connected as any other address.
    std::optional<std::string> sn;
    if (auto entry = shared_entry()) {
      // A cached record without a serial number gives an empty string, not an absent one, so the
      // Zenoh connect below is still taken.
      sn = entry->sn.value_or("");
    } else if (!o.attach_only) {
      // An attach-only connect does not ask the endpoint: only a cached shared device will do, and
      // otherwise the refusal further down applies.
      sn = routes_->zenoh_serial_at(address);
      if (!sn) log::debug(kManagerTarget, "Zenoh connect-by-address {}: no Zenoh hand answers there", address);
    }
    if (sn) {
      auto device = routes_->connect_zenoh(ZenohConnectRequest{std::string(name), *sn, address, role_byte(o),
                                                               o.zenoh_endpoint, o.share_via_zenoh, client_});
      if (!device) return std::unexpected(SdkError(std::move(device.error())));
      return register_connected_device(name, std::move(*device), o.share_via_zenoh, o.attach_only);
    }
  }
  if (o.attach_only) {
    return std::unexpected(
        SdkError::unsupported_operation("attach-only connections require a discovered shared Zenoh device"));
  }
  // A failure here is returned as it is. A connect by address does not fall back to a shared
  // session, since an address alone gives no serial number to look for a holder with.
  auto device = client_->connect(name, address, co);
  if (!device) return std::unexpected(SdkError(std::move(device.error())));
  return register_connected_device(name, std::move(*device), o.share_via_zenoh, o.attach_only);
}

// Tries the record's own route first and turns to another process's shared session only if that
// fails, sharing is allowed, and a holder is both seen and reachable.
std::expected<Device, SdkError> SdkManager::connect_entry(const ScanCacheEntry& entry, const std::string& sn,
                                                          std::string_view name, const SdkConnectOptions& o,
                                                          const client::ConnectOptions& co,
                                                          const std::string& fallback_note) {
  // An exclusive connect (sharing off, the exclusive role 1) never goes through another process's bridge: a device
  // reached only that way is held by that process, and its session is not ours to take.
  const bool exclusive = !o.share_via_zenoh && !o.attach_only && o.access_role == 1;
  // Refused before any connect is tried. The record itself proves that the device is shared, so
  // the holder is named without another scan.
  if (exclusive && entry.transport == TransportKind::Zenoh && is_zenoh_address(entry.address)) {
    SdkError held = SdkError::session_already_exists();
    held.text = sharing_holder(sn, true);
    return std::unexpected(std::move(held));
  }
  // Both routes give the same result type, so success and failure are handled once below.
  auto device = [&]() -> std::expected<std::shared_ptr<client::ClientDevice>, client::ClientError> {
    if (entry.transport == TransportKind::Zenoh) {
      return routes_->connect_zenoh(
          ZenohConnectRequest{std::string(name), sn, entry.address, role_byte(o), o.zenoh_endpoint, o.share_via_zenoh,
                              client_});
    }
    const client::DeviceEndpoint endpoint{entry.address, entry.sn, entry.local_ip, entry.transport, 0};
    return client_->connect_endpoint(name, sn, endpoint, co);
  }();
  if (device) return register_connected_device(name, std::move(*device), o.share_via_zenoh, o.attach_only);
  SdkError direct(std::move(device.error()));
  // Here it is not known whether the session's owner shares the device, so a scan looks for it;
  // the text stays empty when no sharer answers.
  if (exclusive && direct.kind == SdkErrorKind::SessionAlreadyExists) direct.text = sharing_holder(sn, false);
  if (!o.share_via_zenoh) return std::unexpected(std::move(direct));
  // The device's own answer is the same on every road, and without a holder no shared session reaches the device.
  if (direct.kind == SdkErrorKind::DeviceFault || !routes_->holder_token_seen(key_safe_serial(sn))) {
    return std::unexpected(std::move(direct));
  }
  // A holder seen but not answering: the device's own refusal would only name the session that holder keeps.
  if (auto unreached = routes_->unreachable_holder(key_safe_serial(sn))) {
    return std::unexpected(SdkError::device_unreached(*unreached));
  }
  log::info(kManagerTarget, "{}", fallback_note);
  auto shared = zenoh_fallback(sn, name, o);
  // The direct error is returned rather than the fallback's, because it tells why the device
  // itself could not be connected.
  if (!shared) return std::unexpected(std::move(direct));
  return shared;
}

std::expected<Device, SdkError> SdkManager::zenoh_attach(const std::string& sn, std::string_view name,
                                                         const SdkConnectOptions& o) {
  const std::string key = key_safe_serial(sn);
  auto device =
      routes_->connect_zenoh(ZenohConnectRequest{std::string(name), key, "zenoh://" + key, 2, o.zenoh_endpoint, false, client_});
  if (!device) return std::unexpected(SdkError(std::move(device.error())));
  return register_connected_device(name, std::move(*device), o.share_via_zenoh, o.attach_only);
}

// Names neither an address nor an endpoint and does not pass on the caller's role or endpoint.
// Both callers have already checked that sharing is on and that a holder's token is seen.
std::expected<Device, SdkError> SdkManager::zenoh_fallback(const std::string& sn, std::string_view name,
                                                           const SdkConnectOptions& o) {
  auto device = routes_->connect_zenoh(
      ZenohConnectRequest{std::string(name), key_safe_serial(sn), std::nullopt, 0, std::nullopt, true, client_});
  if (!device) return std::unexpected(SdkError(std::move(device.error())));
  return register_connected_device(name, std::move(*device), o.share_via_zenoh, o.attach_only);
}

// ---- Tables ----

std::optional<Device> SdkManager::registered(std::string_view name) const {
  std::shared_lock lock(devices_mu_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  // The handle is copied under the lock, so the caller's copy stays valid when the entry is
  // removed.
  return it->second;
}

std::vector<std::string> SdkManager::registered_names() const {
  std::shared_lock lock(devices_mu_);
  std::vector<std::string> out;
  for (const auto& [name, dev] : devices_) out.push_back(name);
  return out;
}

// Lists the running helpers as a prefix and the connection name, such as "bridge:left" or
// "watcher:left". The three locks are taken one after another and never nested, so this adds no
// lock order to keep, but entries may change between the tables and the list need not show a
// single moment.
std::vector<std::string> SdkManager::background_entries() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(bridge_mu_);
    for (const auto& [n, v] : bridge_shutdowns_) out.push_back("bridge:" + n);
  }
  {
    std::lock_guard lock(sharing_mu_);
    for (const auto& [n, v] : sharing_tasks_) out.push_back("sharing:" + n);
  }
  {
    std::lock_guard lock(watchers_mu_);
    for (const auto& [n, v] : bridge_watchers_) out.push_back("watcher:" + n);
  }
  return out;
}

}  // namespace zarn::sdk
