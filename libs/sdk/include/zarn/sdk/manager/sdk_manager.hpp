#pragma once
// The process-wide SDK manager: every command and SDK component gets its devices here. It scans every route,
// resolves a target (serial number, address, hand side, native hand) into a connection through the client's
// device manager, registers the connection under a caller-chosen name as an SDK `Device`, and lets go of it
// again, also when the device drops by itself.
//
//   auto& m = SdkManager::instance();
//   auto found = m.aggregate_scan();                                  // and the scan cache is refreshed
//   auto dev = m.connect_target(ConnectTarget::by_sn("ZH2K0001"), "cli", std::nullopt);
//   m.disconnect("cli");
//
// Locks: the device table and the scan cache are reader-writer locks, never held across a call into the
// client; a per-name lock serialises the registration and the disconnect of one name; a separate lock
// serialises user switching and deletion.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/manager/connection_telemetry.hpp"
#include "zarn/sdk/manager/shared_routes.hpp"
#include "zarn/sdk/manager/target.hpp"
#include "zarn/sdk/manager/user_registry.hpp"

namespace zarn::sdk {

struct UserDataExportReport;
struct UserDataInspection;
struct UserDataImportReport;
struct ImportOptions;


namespace sharing {
class SharingJobs;
}

// A device the last scan found: what the client needs to connect to it again.
using ScanCacheEntry = client::DiscoveryRecord;

struct SdkManagerOptions {
  client::DeviceManager* client = nullptr;                     // null: the client's process-wide manager
  std::function<std::vector<client::DiscoveryRecord>()> scan;  // null: discovery over every route
  std::shared_ptr<ConnectionTelemetry> telemetry;              // null: the product telemetry
  std::shared_ptr<SharedDeviceRoutes> shared_routes;           // null: zenoh_shared_routes()
  std::shared_ptr<UserRegistry> users;                         // null: file_user_registry()
  rt::RuntimeHandle background;                                // null: the subscription hub's runtime
};

class SdkManager {
 public:
  // The process-wide manager, created on first use, never destroyed. Its creation starts the connection-telemetry
  // task on the SDK's background runtime (the subscription hub's).
  static SdkManager& instance();

  // A manager of its own (tests). It starts its connection-telemetry task too. Its destruction stops and waits for
  // what runs for its shared devices (takeover and re-check jobs, watchers, node tokens) before anything else.
  explicit SdkManager(SdkManagerOptions options);
  ~SdkManager();
  SdkManager(const SdkManager&) = delete;
  SdkManager& operator=(const SdkManager&) = delete;

  // ---- Scan and connect ----
  // The client's scan, then the native hands; replaces the scan cache whole and logs the summary.
  std::expected<std::vector<client::DiscoveryRecord>, SdkError> aggregate_scan();
  // Resolves the target and registers the connection under `name`. Every failure but DeviceNotFound also
  // sends "error.handshake_fail".
  std::expected<Device, SdkError> connect_target(ConnectTarget target, std::string_view name,
                                                 std::optional<SdkConnectOptions> options);
  rt::broadcast::Receiver<client::ConnectionEvent> subscribe_manager_events() const;

  // The native hand driver is not in this build: the scan finds nothing and the connect fails.
  std::expected<std::vector<client::DiscoveryRecord>, SdkError> scan_cpp_native();
  std::expected<Device, SdkError> connect_cpp_native(NativeTarget target, std::string_view name,
                                                     SdkConnectOptions options);

  // The per-name lock, created on first use and never removed.
  std::shared_ptr<std::mutex> connect_lock(std::string_view name);

  // ---- Disconnect and removal ----
  std::expected<void, SdkError> disconnect(std::string_view name);
  // Only while the name still holds this very device record; whether it acted.
  std::expected<bool, SdkError> disconnect_if_current(std::string_view name,
                                                      const std::shared_ptr<client::ClientDevice>& expected);
  std::expected<bool, SdkError> disconnect_with_reason(std::string_view name, client::DisconnectReason reason,
                                                       const std::shared_ptr<client::ClientDevice>& expected);
  // Removes everything the manager keeps for the name; false when a newer connection (not `expected`) holds it.
  bool remove_disconnected_device(std::string_view name, const std::shared_ptr<client::ClientDevice>& expected,
                                  const std::optional<std::string>& sn);
  void cleanup_predecessor_connection(std::string_view name);
  // Before a reconnect to a device that went away (a reboot): everything the manager keeps for the name goes,
  // and a connection through a Zenoh backend (which stays counted as connected through the device's absence)
  // closes and gives up its alias. A name with no connection is no error.
  void drop_connection_entry(std::string_view name);
  // The first close of a device's telemetry context sends the MTBF report and "behavior.connect_close".
  void record_connection_close(std::string_view sn, std::uint8_t code);
  // The same on the blocking pool. The job may outlive the task that started it: once this manager is being
  // destroyed it does nothing, and the destructor waits for one that is running.
  rt::JoinHandle<void> record_connection_close_in_background(std::string sn, std::uint8_t code);
  // For the telemetry task, at a device's disconnect event: true when a disconnect of this manager is under way
  // that records the device's close itself (it then records the event's code should it not close the device).
  bool close_recorded_by_disconnect(std::string_view sn, std::uint8_t code);

  // ---- Users and listing ----
  // Both read every connected device's param file for the user first; any failure (of those reads or of the
  // registry) leaves every store as it was. One user operation at a time. Returns the user now current.
  std::expected<UserInfo, SdkError> switch_user(std::string_view user_id);
  // Removing the current user binds every connected device to the default user ("") first.
  std::expected<void, SdkError> remove_user(std::string_view user_id);
  // The client's live connections in its order, each with its SDK handle (adopted when the manager had none).
  std::vector<Device> list_connected_devices();

  // ---- User data bundles ----
  // One user operation at a time: switch_user and remove_user wait while one of these runs. The import tells the
  // subscription hub of every hand model it wrote, so cached models are reloaded.
  std::expected<UserDataExportReport, SdkError> export_user_bundle(std::string_view user_id,
                                                                   const std::filesystem::path& path);
  std::expected<UserDataInspection, SdkError> preview_user_bundle(const std::filesystem::path& bundle);
  // `options`: for tests, the import's own hooks (see import_user_data).
  std::expected<UserDataImportReport, SdkError> import_user_bundle(const std::filesystem::path& bundle);
  std::expected<UserDataImportReport, SdkError> import_user_bundle(const std::filesystem::path& bundle,
                                                                   ImportOptions options);

  struct UserPreparation;

  // ---- Global resources ----
  // The typed subscription of a global resource merged over every registered device (the hub's, not this
  // manager's: the name is what the recorder's global scope calls).
  template <SubscribableType T>
  std::expected<Subscription<T>, SdkError> subscribe_global(std::string_view resource) const {
    return sdk::subscribe_global<T>(resource);
  }

  // ---- What the tables hold (tests, diagnostics) ----
  std::vector<ScanCacheEntry> scan_cache() const;
  std::optional<Device> registered(std::string_view name) const;
  std::vector<std::string> registered_names() const;
  // "bridge:<name>", "sharing:<name>" and "watcher:<name>" for every entry of those tables.
  std::vector<std::string> background_entries() const;

  client::DeviceManager& client() const { return *client_; }
  // The threads of this manager's bridge-down jobs (the sharing code starts them there).
  const std::shared_ptr<sharing::SharingJobs>& sharing_jobs() const { return sharing_jobs_; }

 private:
  // Stops and waits for (at most 2 s) the token watcher of the name's connection, before that connection closes.
  void stop_bridge_watcher(std::string_view name);
  std::expected<Device, SdkError> connect_sn(const std::string& sn, std::string_view name, const SdkConnectOptions& o,
                                             const client::ConnectOptions& co);
  std::expected<Device, SdkError> connect_handedness(Handedness side, std::string_view name, const SdkConnectOptions& o,
                                                     const client::ConnectOptions& co);
  std::expected<Device, SdkError> connect_address(const std::string& address, std::string_view name,
                                                  const SdkConnectOptions& o, const client::ConnectOptions& co);
  std::expected<Device, SdkError> connect_entry(const ScanCacheEntry& entry, const std::string& sn,
                                                std::string_view name, const SdkConnectOptions& o,
                                                const client::ConnectOptions& co, const std::string& fallback_note);
  std::expected<Device, SdkError> zenoh_attach(const std::string& sn, std::string_view name,
                                               const SdkConnectOptions& o);
  std::expected<Device, SdkError> zenoh_fallback(const std::string& sn, std::string_view name,
                                                 const SdkConnectOptions& o);

  std::optional<ScanCacheEntry> cached_by_sn(std::string_view sn) const;
  void replace_scan_cache(std::vector<ScanCacheEntry> entries);
  std::expected<std::vector<client::DiscoveryRecord>, SdkError> client_scan();
  // The found devices followed by the native hands; a native scan failure is logged with `when`.
  std::vector<client::DiscoveryRecord> with_native(std::vector<client::DiscoveryRecord> found, std::string_view when);

  // The registration step: under the name's lock, predecessor clean-up, the `Device`, its background tasks and
  // its telemetry.
  std::expected<Device, SdkError> register_connected_device(std::string_view name,
                                                            std::shared_ptr<client::ClientDevice> device, bool share,
                                                            bool attach_only);
  std::uint32_t start_sharing_task(std::string_view name, const std::shared_ptr<client::ClientDevice>& device);
  // Keeps a started node-token task under the name; its priority, or 1 when it declared none.
  std::uint32_t keep_sharing_task(std::string_view name, std::optional<SharingTask> sharing);
  void spawn_bridge_watcher(std::string_view name, const std::shared_ptr<client::ClientDevice>& device);
  void spawn_disconnect_cleanup(std::string_view name, const std::shared_ptr<client::ClientDevice>& device);
  void register_connection_telemetry(std::string_view name, const Device& device);
  // Stops what a device's serial number keys outside the manager's tables.
  void release_device_services(const std::string& sn);
  // The destructor's first step: the bridge-down jobs, then the watchers and node-token tasks, stopped and joined.
  void stop_sharing_work();

  // Every registered device's store with its param file for the user, read before anything changes.
  std::expected<std::vector<UserPreparation>, SdkError> prepare_stores(std::string_view user_id);

  client::DeviceManager* client_;
  std::function<std::vector<client::DiscoveryRecord>()> scan_;
  std::shared_ptr<ConnectionTelemetry> telemetry_;
  std::shared_ptr<SharedDeviceRoutes> routes_;
  std::shared_ptr<UserRegistry> users_;
  rt::RuntimeHandle background_;
  std::shared_ptr<sharing::SharingJobs> sharing_jobs_;

  mutable std::shared_mutex devices_mu_;
  std::map<std::string, Device, std::less<>> devices_;
  mutable std::shared_mutex scan_cache_mu_;
  std::vector<ScanCacheEntry> scan_cache_;
  mutable std::mutex bridge_mu_;
  std::map<std::string, BridgeTask, std::less<>> bridge_shutdowns_;
  struct Sharing {
    rt::JoinHandle<void> task;
    std::uint32_t priority = 1;
  };
  mutable std::mutex sharing_mu_;
  std::map<std::string, Sharing, std::less<>> sharing_tasks_;
  mutable std::mutex watchers_mu_;
  std::map<std::string, rt::JoinHandle<void>, std::less<>> bridge_watchers_;
  std::mutex user_operation_mu_;
  std::mutex connect_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> connect_locks_;
  std::mutex close_telemetry_mu_;
  struct CloseJobs {
    std::mutex mu;
    bool manager_gone = false;
    // The serials whose close a disconnect records itself, each with the code of an event passed by meanwhile.
    std::mutex claims_mu;
    std::map<std::string, std::optional<std::uint8_t>, std::less<>> claims;
  };
  std::shared_ptr<CloseJobs> close_jobs_ = std::make_shared<CloseJobs>();
  rt::JoinHandle<void> telemetry_task_;
  // The clean-up tasks nobody waits for; kept only so that a manager that goes away stops them first.
  std::mutex cleanup_tasks_mu_;
  std::vector<rt::JoinHandle<void>> cleanup_tasks_;
};

// Called first by a process that holds each device for one short exchange and ends (a one-shot command): a device
// it connects to directly is then not offered to other processes (no bridge, no node token), which would cost it
// a Zenoh session, its threads and the bridge's capability snapshot for the few milliseconds it holds the device.
// Reaching a device that another process shares still works.
void hold_devices_for_one_exchange();

// Trims the text: "zarnhand" is the first hand generation (false), "zarnhand2" the second (true); anything else
// ExecuteError(operation, code, "Invalid hand_profile \"<text>\"; expected zarnhand or zarnhand2").
std::expected<bool, SdkError> parse_hand_profile(std::string_view operation, std::uint32_t code, std::string_view text);

}  // namespace zarn::sdk
