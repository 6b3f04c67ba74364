// The comm-diag slots and the 1 s poll task that fills them.
#include "zarn/sdk/device/comm_diag.hpp"

#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "zarn/client/manager/typed_ops.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/session_liveness.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/background_task.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
using core::schemas::HandCommunicationDiagnostics;

constexpr std::string_view kCommDiagTarget = "zarn_sdk::device";
constexpr auto kPollPeriod = 1s;
constexpr auto kStopTimeout = 2s;

// State kept for one device name. Slots are never erased from the map, so the last snapshot stays
// readable after the task has stopped, and a later start reuses the same slot.
struct Slot {
  std::mutex mu;  // the snapshot, the task and its device
  std::optional<CommDiagSnapshot> snapshot;
  std::optional<BackgroundTask> task;
  std::shared_ptr<client::ClientDevice> device;  // the one the task polls
};

struct Slots {
  // Guards the map alone. Lookups return a shared_ptr and release this lock before the slot's own
  // mutex is taken, so work on one device's slot does not hold up lookups for others.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> by_device;
};

Slots& slots() {
  static auto* s = new Slots;  // process-wide, outlives every poll task
  return *s;
}

std::shared_ptr<Slot> find_slot(std::string_view name) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  auto it = s.by_device.find(name);
  return it == s.by_device.end() ? nullptr : it->second;
}

// Creates the slot on first use, unlike find_slot, which returns null for an unknown name and
// leaves the map unchanged.
std::shared_ptr<Slot> slot_of(std::string_view name) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  auto& slot = s.by_device[std::string(name)];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

bool allows_get(const client::ClientDevice& device, std::string_view path) {
  auto row = client::find_resource(device, path);
  return row && row->can_get();
}

std::optional<LinkCounters> link_counters(const client::ClientDevice& device) {
  auto c = client::request_counters(device);
  if (!c) return std::nullopt;
  return LinkCounters{c->rpc_total, c->rpc_retries, c->rpc_timeouts};
}

// Polls until cancelled. Device, slot and name are taken by value because the coroutine suspends
// and resumes long after the call that spawned it has returned.
asio::awaitable<void> poll_task(std::shared_ptr<client::ClientDevice> device, std::shared_ptr<Slot> slot,
                                std::string name, rt::CancellationToken cancel) {
  namespace log = rt::log;
  const std::string alias = device->alias();
  log::debug(kCommDiagTarget, "[{}] comm-diag poll task started", alias);
  // Lives as long as this task, so a restarted poll begins with empty counters, and its first
  // completed round replaces whatever snapshot the slot held.
  CommDiagSnapshot snapshot;
  rt::Interval interval(kPollPeriod);
  for (;;) {
    auto woke = co_await rt::select_random(cancel.on_cancelled(), interval.on_tick());
    if (woke.index() == 0) {
      log::debug(kCommDiagTarget, "[{}] comm-diag poll cancelled (restart or disconnect)", alias);
      co_return;
    }
    // While a guard is held the round is skipped entirely: no request is sent, failed_polls does
    // not grow and the stored snapshot stays as it was.
    if (device->upgrade_guard().held()) {
      log::debug(kCommDiagTarget, "[{}] comm-diag GET skipped ({} in progress)", alias, "upgrade");
      continue;
    }
    if (device->tactile_calibration_guard().held()) {
      log::debug(kCommDiagTarget, "[{}] comm-diag GET skipped ({} in progress)", alias, "tactile calibration");
      continue;
    }
    // The client's GET blocks, so it runs on the blocking pool while this task waits for it or for a stop.
    auto get = rt::spawn_blocking(
        [device] { return client::get_typed<HandCommunicationDiagnostics>(*device, kCommDiagPath); });
    auto done = co_await rt::select_random(cancel.on_cancelled(), get.on_join());
    // The GET may still be running on the blocking pool at this point; its closure owns a copy of
    // the device pointer, which keeps the record alive until it finishes.
    if (done.index() == 0) {
      log::debug(kCommDiagTarget, "[{}] comm-diag poll cancelled during GET (restart or disconnect)", alias);
      co_return;
    }
    std::optional<HandCommunicationDiagnostics> polled;
    auto& joined = std::get<1>(done);
    // There are two layers of failure: the blocking job itself may not join, or it joins with a
    // client error. Both leave polled empty, which counts as a failed poll below.
    if (!joined) {
      log::debug(kCommDiagTarget, "[{}] comm-diag GET join error: {}", alias, joined.error().to_string());
    } else if (!*joined) {
      log::debug(kCommDiagTarget, "[{}] comm-diag GET failed: {}", alias, joined->error().to_string());
    } else {
      polled = std::move(**joined);
    }
    comm_diag_record_poll(snapshot, polled, std::chrono::system_clock::now(), device_stream_stats_totals(name));
    snapshot.link_counters = link_counters(*device);
    // Locked after the last co_await of the round. A std::mutex must be unlocked by the thread
    // that locked it, so it must not be held across a suspension.
    std::lock_guard lock(slot->mu);
    slot->snapshot = snapshot;
  }
}

}  // namespace

// Folds one poll result into the snapshot. A failed poll keeps the previous diagnostics and
// last_success, and a success does not reset failed_polls.
void comm_diag_record_poll(CommDiagSnapshot& snapshot,
                           const std::optional<core::schemas::HandCommunicationDiagnostics>& polled,
                           std::chrono::system_clock::time_point now, const StreamStatsTotals& totals) {
  if (polled) {
    snapshot.payload_present = true;
    snapshot.diagnostics = *polled;
    snapshot.last_success = now;
  } else if (snapshot.failed_polls < 0xFFFF) {
    ++snapshot.failed_polls;
  }
  // The loss must be computed before the totals are replaced, because it compares the previous
  // poll's totals with the new ones; swapped, it would compare the new totals with themselves.
  // This happens for failed polls too.
  snapshot.host_loss = loss_ratio_per_10000(snapshot.stream_totals, totals);
  snapshot.stream_totals = totals;
}

// Returns nullopt both for a name without a slot and for a slot whose first poll has not yet
// stored anything.
std::optional<CommDiagSnapshot> comm_diag_snapshot(std::string_view device_name) {
  auto slot = find_slot(device_name);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  return slot->snapshot;
}

void store_comm_diag_snapshot(std::string_view device_name, const CommDiagSnapshot& snapshot) {
  auto slot = slot_of(device_name);
  std::lock_guard lock(slot->mu);
  slot->snapshot = snapshot;
}

void start_comm_diag_poll(const std::shared_ptr<client::ClientDevice>& device) {
  namespace log = rt::log;
  if (!allows_get(*device, kCommDiagPath)) {
    log::debug(kCommDiagTarget, "[{}] Device does not expose {}, skipping comm-diag poll", device->alias(), kCommDiagPath);
    return;
  }
  const std::string name = device->serial_number();
  auto slot = slot_of(name);
  std::optional<BackgroundTask> previous;
  {
    std::lock_guard lock(slot->mu);
    // An existing task is kept only if it is unfinished and polls this very record. A reconnect
    // that brings a new record under the same serial number therefore replaces the task.
    if (slot->task && !slot->task->join_handle().is_finished() && slot->device == device) {
      log::debug(kCommDiagTarget, "[{}] comm-diag poll task is still running, not restarting it", device->alias());
      return;
    }
    previous = std::exchange(slot->task, std::nullopt);
    slot->device = device;
    slot->task = BackgroundTask::spawn(client::runtime_handle(*device), device->alias(),
                                       [device, slot, name](rt::CancellationToken cancel) {
                                         return poll_task(device, slot, name, std::move(cancel));
                                       });
  }
  // Stopped after the lock is released: the old task takes slot->mu to publish its snapshot, so
  // stopping it under the lock could leave it blocked until the timeout.
  if (previous) (void)std::move(*previous).stop(kStopTimeout);
}

// Takes the task out under the lock and stops it outside, as in the start path. The snapshot is
// kept, and a name without a slot or a task is a no-op.
void stop_comm_diag_task(std::string_view device_name) {
  auto slot = find_slot(device_name);
  if (!slot) return;
  std::optional<BackgroundTask> task;
  {
    std::lock_guard lock(slot->mu);
    task = std::exchange(slot->task, std::nullopt);
    slot->device.reset();
  }
  if (task) (void)std::move(*task).stop(kStopTimeout);
}

}  // namespace zarn::sdk
