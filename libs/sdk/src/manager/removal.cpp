// Letting go of a connection: the disconnects, the removal of the manager's state and the close telemetry.
#include "manager/sharing_jobs.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "manager/tasks.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "telemetry/device_source/mtbf.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;

constexpr auto kBridgeWait = 2s;

// A disconnect's claim on recording a device's close: the telemetry task passes the device's event by instead of
// starting a blocking job for it (which would find the close recorded, or wait for it). Released, it gives the
// code of an event passed by, for a disconnect that did not close the device after all.
class CloseClaim {
 public:
  CloseClaim(std::mutex& mu, std::map<std::string, std::optional<std::uint8_t>, std::less<>>& claims,
             const std::optional<std::string>& sn)
      : mu_(mu), claims_(claims) {
    if (!sn) return;
    std::lock_guard lock(mu_);
    if (claims_.try_emplace(*sn).second) sn_ = *sn;  // a claim under way already (a nested disconnect) stays its own
  }
  CloseClaim(const CloseClaim&) = delete;
  CloseClaim& operator=(const CloseClaim&) = delete;
  ~CloseClaim() { (void)release(); }

  std::optional<std::uint8_t> release() {
    if (!sn_) return std::nullopt;
    std::lock_guard lock(mu_);
    auto passed = claims_.extract(*std::exchange(sn_, std::nullopt));
    return passed ? passed.mapped() : std::nullopt;
  }

 private:
  std::mutex& mu_;
  std::map<std::string, std::optional<std::uint8_t>, std::less<>>& claims_;
  std::optional<std::string> sn_;
};

enum class BridgeEnd : std::uint8_t { Ended, Failed, TimedOut };

// Waits at most 2 s for the bridge task, blocking the caller (in place on a runtime worker).
std::pair<BridgeEnd, std::string> wait_bridge(const rt::RuntimeHandle& runtime, const rt::JoinHandle<void>& task) {
  auto waited =
      rt::run_blocking(runtime, [](rt::JoinHandle<void> t) -> asio::awaitable<std::pair<BridgeEnd, std::string>> {
        auto r = co_await rt::with_timeout(kBridgeWait, t.join());
        if (!r) co_return std::pair{BridgeEnd::TimedOut, std::string()};
        if (!*r) co_return std::pair{BridgeEnd::Failed, r->error().to_string()};
        co_return std::pair{BridgeEnd::Ended, std::string()};
      }(task));
  if (!waited) return {BridgeEnd::TimedOut, {}};
  return *waited;
}

}  // namespace

std::expected<void, SdkError> SdkManager::disconnect(std::string_view name) {
  auto r = disconnect_with_reason(name, client::DisconnectReason::UserInitiated, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<bool, SdkError> SdkManager::disconnect_if_current(std::string_view name,
                                                                const std::shared_ptr<client::ClientDevice>& expected) {
  return disconnect_with_reason(name, client::DisconnectReason::UserInitiated, expected);
}

std::expected<bool, SdkError> SdkManager::disconnect_with_reason(
    std::string_view name, client::DisconnectReason reason, const std::shared_ptr<client::ClientDevice>& expected) {
  auto lock = connect_lock(name);
  std::lock_guard guard(*lock);
  std::optional<std::string> sn;
  {
    std::shared_lock table(devices_mu_);
    if (auto it = devices_.find(name); it != devices_.end()) sn = it->second.client_device()->serial_number();
  }
  // A watcher of the device's token would take the session this disconnect closes for a lost bridge, and warn.
  bool current = !expected;
  if (expected) {
    std::shared_lock table(devices_mu_);
    auto it = devices_.find(name);
    current = it != devices_.end() && it->second.client_device() == expected;
  }
  if (current) stop_bridge_watcher(name);
  CloseClaim claim(close_jobs_->claims_mu, close_jobs_->claims, sn);
  std::expected<bool, SdkError> result = true;
  if (expected) {
    auto r = client_->remove_if_current(name, expected, reason);
    if (r) {
      result = *r;
    } else {
      result = std::unexpected(SdkError(std::move(r.error())));
    }
  } else if (auto r = client_->disconnect(name, reason); !r) {
    result = std::unexpected(SdkError(std::move(r.error())));
  }
  bool clean_up = !result || *result;
  if (!clean_up && expected) {
    std::shared_lock table(devices_mu_);
    auto it = devices_.find(name);
    clean_up = it != devices_.end() && it->second.client_device() == expected;
  }
  const std::optional<std::uint8_t> passed = claim.release();
  if (!clean_up) {
    if (passed) record_connection_close(*sn, *passed);
    return false;
  }
  if (sn) record_connection_close(*sn, close_code(reason));
  (void)remove_disconnected_device(name, expected, sn);
  return result;
}

bool SdkManager::remove_disconnected_device(std::string_view name,
                                            const std::shared_ptr<client::ClientDevice>& expected,
                                            const std::optional<std::string>& sn) {
  auto held_by_other = [&] {
    auto it = devices_.find(name);
    return expected && it != devices_.end() && it->second.client_device() != expected;
  };
  {
    std::shared_lock table(devices_mu_);
    if (held_by_other()) return false;
  }

  std::optional<BridgeTask> bridge;
  {
    std::lock_guard lock(bridge_mu_);
    if (auto it = bridge_shutdowns_.find(name); it != bridge_shutdowns_.end()) {
      bridge = std::move(it->second);
      bridge_shutdowns_.erase(it);
    }
  }
  if (bridge) {
    if (bridge->shutdown) bridge->shutdown();
    log::info(kManagerTarget, "Sent shutdown signal to DeviceBridge for '{}'", name);
    auto [end, why] = wait_bridge(background_, bridge->task);
    if (end == BridgeEnd::TimedOut) {
      log::warn(kManagerTarget, "Bridge task for '{}' did not complete within 2s timeout", name);
    } else if (end == BridgeEnd::Failed) {
      log::warn(kManagerTarget, "Bridge task for '{}' exited before cleanup completed: {}", name, why);
    }
  }
  {
    std::lock_guard lock(sharing_mu_);
    if (auto it = sharing_tasks_.find(name); it != sharing_tasks_.end()) {
      it->second.task.abort();
      sharing_tasks_.erase(it);
    }
  }
  {
    std::lock_guard lock(watchers_mu_);
    if (auto it = bridge_watchers_.find(name); it != bridge_watchers_.end()) {
      it->second.abort();
      bridge_watchers_.erase(it);
    }
  }
  {
    std::unique_lock table(devices_mu_);
    if (held_by_other()) return false;
    if (auto it = devices_.find(name); it != devices_.end()) devices_.erase(it);
  }
  if (sn) release_device_services(*sn);
  return true;
}

void SdkManager::stop_bridge_watcher(std::string_view name) {
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lock(watchers_mu_);
    if (auto it = bridge_watchers_.find(name); it != bridge_watchers_.end()) {
      task = std::move(it->second);
      bridge_watchers_.erase(it);
    }
  }
  if (!task) return;
  task->abort();
  (void)wait_bridge(background_, *task);
}

void SdkManager::stop_sharing_work() {
  // The jobs first: a watcher's callback that fires meanwhile starts none, and no job registers anew.
  sharing_jobs_->stop_and_join();
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(watchers_mu_);
    for (auto& [name, task] : bridge_watchers_) tasks.push_back(std::move(task));
    bridge_watchers_.clear();
  }
  {
    std::lock_guard lock(sharing_mu_);
    for (auto& [name, sharing] : sharing_tasks_) tasks.push_back(std::move(sharing.task));
    sharing_tasks_.clear();
  }
  for (auto& t : tasks) {
    t.abort();
    if (t.valid()) (void)t.join_blocking();
  }
}

void SdkManager::release_device_services(const std::string& sn) {
  stop_comm_diag_task(sn);
  subscription_hub()->unregister_device(sn);
  telemetry_->unregister_context(sn);
}

void SdkManager::cleanup_predecessor_connection(std::string_view name) {
  std::optional<std::string> sn;
  {
    std::shared_lock table(devices_mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return;
    sn = it->second.client_device()->serial_number();
  }
  log::info(kManagerTarget, "[{}] cleaning up predecessor connection state (sn {}) before re-register", name, *sn);
  (void)remove_disconnected_device(name, nullptr, sn);
}

void SdkManager::drop_connection_entry(std::string_view name) {
  // A native session ends by itself once the device reboots and its alias is then taken over; until then its
  // alias refusal keeps a reconnect off the device that has not gone down yet. A Zenoh backend stays counted as
  // connected through the reboot, so its connection is closed here.
  bool zenoh = false;
  for (const auto& [alias, device] : client_->connected_aliases()) {
    if (alias == name) zenoh = client::zenoh_backend_of(device->backend()) != nullptr;
  }
  if (!zenoh) {
    (void)remove_disconnected_device(name, nullptr, std::nullopt);
    return;
  }
  auto dropped = disconnect_with_reason(name, client::DisconnectReason::UserInitiated, nullptr);
  if (!dropped) log::debug(kManagerTarget, "[{}] closing the stale connection returned: {}", name, dropped.error().to_string());
}

rt::JoinHandle<void> SdkManager::record_connection_close_in_background(std::string sn, std::uint8_t code) {
  return rt::spawn_blocking([this, jobs = close_jobs_, sn = std::move(sn), code] {
    std::lock_guard lock(jobs->mu);
    if (!jobs->manager_gone) record_connection_close(sn, code);
  });
}

bool SdkManager::close_recorded_by_disconnect(std::string_view sn, std::uint8_t code) {
  std::lock_guard lock(close_jobs_->claims_mu);
  auto it = close_jobs_->claims.find(sn);
  if (it == close_jobs_->claims.end()) return false;
  if (!it->second) it->second = code;
  return true;
}

void SdkManager::record_connection_close(std::string_view sn, std::uint8_t code) {
  std::lock_guard lock(close_telemetry_mu_);
  if (!telemetry_->mark_context_closed(sn)) return;
  // The final MTBF report: the tracker's entry goes with the close, sent or not.
  if (auto report = telemetry::device_source::final_mtbf_report(sn)) {
    telemetry_->mtbf_report(sn, MtbfSnapshot{std::move(report->error_codes), report->healthy_sec, report->active_min});
  }
  telemetry_->connect_close(sn, code);
}

}  // namespace zarn::sdk
