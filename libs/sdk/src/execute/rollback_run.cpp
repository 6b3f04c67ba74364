// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/rollback_run.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <chrono>

#include "device/raw_access.hpp"
#include "execute/upgrade_log.hpp"
#include "zarn/client/manager/async_set.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/execute/rollback_checks.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"
#include "zarn/sdk/execute/upgrade_reconnect.hpp"

namespace zarn::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using detail::kRollbackTarget;
using Ms = std::chrono::milliseconds;
template <class T>
using Result = std::expected<T, SdkError>;

// Both resources take a command whose first byte is 1; the slave's carries the node bitmap after
// it.
constexpr std::string_view kSlaveControl = "slave_rollback_control";
constexpr std::string_view kMasterControl = "master_rollback_control";
// Values of byte 0 of slave_upgrade_status that slave_phase acts on; with any other value it keeps
// polling.
constexpr std::uint8_t kSlaveIdle = 0, kSlaveFinished = 3, kSlaveFailed = 4;

// The limits and durations here use the steady clock, so setting the wall clock during a rollback
// neither shortens nor stretches a wait.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
bool exceeded(Clock::time_point since, std::uint64_t limit_ms) { return limit_exceeded(Clock::now() - since, limit_ms); }
bool reached(Clock::time_point since, std::uint64_t limit_ms) { return limit_reached(Clock::now() - since, limit_ms); }

asio::awaitable<void> pause(std::uint64_t ms) { co_await rt::sleep(Ms(ms)); }

// One of the device calls of blocking_calls.hpp on the blocking pool.
template <class F>
auto read_on_pool(const Device& device, F read) {
  // The closure holds its own copies of the handle and the function, so the pool's job does not
  // depend on references into the caller's frame or on context.device staying set.
  return on_blocking_pool([device, read] { return read(device); });
}

// Byte 0 of "health_status", read within the limit; none on a time-out, a failed task or read, or no bytes.
asio::awaitable<std::optional<std::uint8_t>> read_health_code(const Device& device, std::uint64_t limit_ms) {
  // The job captures its own copy of the device, so a read still running after the limit does not
  // touch the caller's handle, which poll_health drops as soon as this returns none.
  auto job = rt::spawn_blocking([device] { return read_health_status(device); });
  auto r = co_await rt::select_biased(job.on_join(), rt::on_sleep(Ms(limit_ms)));
  if (r.index() != 0) co_return std::nullopt;
  auto& joined = std::get<0>(r);
  // Three layers can fail separately: the task, the device read inside it, and a reply without
  // bytes. Callers treat them alike, so all of them collapse to none.
  if (!joined || !*joined || (*joined)->empty()) co_return std::nullopt;
  co_return (**joined)[0];
}

// A command SET: the bytes as a postcard byte list, on whatever session the handle holds.
asio::awaitable<Result<void>> send_command(const Device& device, std::string_view path,
                                           std::span<const std::uint8_t> bytes) {
  // The span only views the caller's bytes; the vector is the owned list that is handed on for
  // encoding.
  const std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
  std::string resource(path);
  auto set = client::set_postcard_async(*device.client_device(), std::move(resource), value);
  auto sent = co_await std::move(set);
  if (!sent) co_return std::unexpected(detail::sdk_error_from_client(sent.error(), path));
  co_return Result<void>{};
}

// Afterwards context.device is empty, so every step that follows has to test the handle before
// using it. The entry goes by name because the handle is already gone.
asio::awaitable<void> drop_handle(UpgradeContext& context) {
  context.device.reset();
  co_await remove_stale_connection(context, context.device_name);
}

// Step 2: the explicit bitmap, or the online nodes.
asio::awaitable<Result<std::uint32_t>> choose_slave_bitmap(UpgradeContext& context,
                                                           std::optional<std::uint32_t> explicit_bitmap) {
  std::string_view source = "explicit param";
  // Without an explicit bitmap this first value is an error, since 0 nodes are passed as online;
  // the branch below always replaces it or returns. With an explicit one the device is not read at
  // all.
  Result<std::uint32_t> bitmap = rollback_slave_bitmap(explicit_bitmap, 0);
  if (!explicit_bitmap) {
    if (!context.device) co_return std::unexpected(SdkError::disconnected());
    report_progress(context, UpgradeState::Preparing, 1, "Checking the hand...");
    auto joined = co_await read_on_pool(*context.device, read_node_online);
    if (!joined) co_return std::unexpected(SdkError::internal(fmt::format("node_online read task failed: {}", joined.error().to_string())));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    // Bits outside the hand are cropped: online 0x03000001 gives 0x01000001. If nothing is left,
    // the result is an error, which the caller receives through the co_return below.
    bitmap = rollback_slave_bitmap(std::nullopt, **joined);
    source = "online bitmap cropped to 0x01FFFFFF";
  }
  if (bitmap) rt::log::info(kRollbackTarget, "Rollback slave bitmap: 0x{:08X} ({})", *bitmap, source);
  co_return bitmap;
}

// Step 6 after the phase finished: what the device recorded, for the log only.
asio::awaitable<void> log_switch_record(const Device& device, std::uint32_t target) {
  // Whatever this finds, the phase still succeeds. The function returns nothing, and the real
  // proof is left to verify_rollback_outcome at the end of the run. For target 0b0111 and a record
  // of 0b0101, the missing part is 0b0010.
  auto joined = co_await read_on_pool(device, read_slave_rollback_status);
  if (!joined) {
    rt::log::warn(kRollbackTarget, "slave_rollback_status read task failed: {}", joined.error().to_string());
  } else if (!*joined) {
    rt::log::warn(kRollbackTarget, "Failed to read slave_rollback_status: {}", joined->error().to_string());
  } else if (const std::uint32_t missing = target & ~**joined; missing != 0) {
    rt::log::warn(kRollbackTarget,
                  "slave_rollback_status bitmap 0x{:08X} does not cover target 0x{:08X} (missing 0x{:08X}; sticky-bit evidence only)",
                  **joined, target, missing);
  }
}

// Steps 5 and 6: the slave command and its phase, until the device reports it finished.
asio::awaitable<Result<void>> slave_phase(UpgradeContext& context, std::uint32_t bitmap) {
  rt::log::info(kRollbackTarget, "=== Slave rollback: bitmap=0x{:08X} ===", bitmap);
  report_progress(context, UpgradeState::Writing, 10, "Rolling back the hand...");
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  // The bitmap follows the leading 1 with its lowest byte first: 0x01020304 is sent as 1, 0x04,
  // 0x03, 0x02, 0x01.
  const std::array<std::uint8_t, 5> command{1, static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(bitmap >> 8),
                                          static_cast<std::uint8_t>(bitmap >> 16), static_cast<std::uint8_t>(bitmap >> 24)};
  auto sent = co_await send_command(*context.device, kSlaveControl, command);
  if (!sent) co_return sent;
  rt::log::info(kRollbackTarget, "Slave rollback command accepted");
  const auto& s = context.settings;
  const auto started = Clock::now();
  while (true) {
    // Checked at the top of every turn, so the retries below, which go back here with continue,
    // are bounded by the same limit. A single failed read therefore never ends the phase.
    if (exceeded(started, s.slave_rollback_timeout_ms)) {
      co_return std::unexpected(SdkError::internal("Rollback timed out while rolling back modules."));
    }
    // The pause comes before the read, so the first poll does not directly follow the command and
    // each retry is spaced by the interval as well.
    co_await pause(s.slave_poll_interval_ms);
    if (!context.device) co_return std::unexpected(SdkError::disconnected());
    auto joined = co_await read_on_pool(*context.device, read_slave_upgrade_status);
    if (!joined) {
      rt::log::warn(kRollbackTarget, "slave_upgrade_status poll task failed: {}, retrying", joined.error().to_string());
      continue;
    }
    if (!*joined) {
      rt::log::warn(kRollbackTarget, "slave_upgrade_status poll failed: {}, retrying", joined->error().to_string());
      continue;
    }
    const auto& status = **joined;
    // The four counters below are read by index, so a shorter reply must be turned away first.
    if (status.size() < 4) {
      rt::log::warn(kRollbackTarget, "slave_upgrade_status response too short, retrying");
      continue;
    }
    const std::uint8_t global = status[0], total = status[1], done = status[2], failed = status[3];
    rt::log::info(kRollbackTarget, "Slave rollback: global={} {}/{} done, {} failed ({:.0f}s)", global, done, total,
                  failed, seconds_since(started));
    // A total of 0 gives no percentage, and the progress then stays where it was. The failed count
    // is only logged: it is the global code that ends the phase.
    if (const auto percent = slave_phase_percent(done, total)) {
      report_progress(context, UpgradeState::Writing, *percent, fmt::format("Rolling back: {} of {}", done, total));
    }
    // Tested before completion, and fatal for the whole rollback: the master command is never sent
    // after a failed slave phase, although some nodes may already have switched.
    if (global == kSlaveFailed) {
      const auto nodes = failed_node_list(status).value_or("unknown nodes");
      co_return std::unexpected(SdkError::internal(
          fmt::format("Rollback failed; the hand is only partially rolled back. Failed modules: {}", nodes)));
    }
    // Finished ends the phase at once, but idle counts only after the grace period, because an
    // idle report shortly after the command may simply mean that the work has not begun. With a
    // grace of 5000 ms, idle at 2 s polls on and idle at 6 s completes.
    const bool finished = global == kSlaveFinished || (global == kSlaveIdle && exceeded(started, s.slave_idle_grace_ms));
    if (!finished) continue;
    if (!context.device) co_return std::unexpected(SdkError::disconnected());
    co_await log_switch_record(*context.device, bitmap);
    rt::log::info(kRollbackTarget, "Slave rollback complete");
    co_return Result<void>{};
  }
}

// One turn of a health wait: without a handle a pause and one reconnect attempt; with one, a read of the code,
// and on its failure the handle and its stale entry dropped (logging `failed`). None unless a code was read.
asio::awaitable<std::optional<std::uint8_t>> poll_health(UpgradeContext& context, std::string_view failed) {
  const auto& s = context.settings;
  if (!context.device) {
    // Pausing here keeps the callers from spinning, since they start the next turn at once when
    // they get none. The result of the attempt is ignored because the next turn looks at
    // context.device itself.
    co_await pause(s.health_poll_interval_ms);
    (void)co_await reconnect_once(context);
    co_return std::nullopt;
  }
  const auto code = co_await read_health_code(*context.device, s.health_read_timeout_ms);
  if (!code) {
    rt::log::info(kRollbackTarget, "{}", failed);
    // A failed read returns without a pause; the next turn finds no handle and does the waiting
    // and reconnecting.
    co_await drop_handle(context);
  }
  co_return code;
}

// Step 8: any settled health code before the master command.
asio::awaitable<Result<void>> settle_health(UpgradeContext& context) {
  // Wants a decided health check, not a good one: codes 1 to 5 all let the master step go ahead,
  // even RollbackFailed. Every other code, including 0, 6 and 7, is polled again until the limit.
  // A time-out here is a plain error, as the master command has not been sent yet.
  const auto& s = context.settings;
  rt::log::info(kRollbackTarget, "Waiting for startup health-check to settle before master rollback");
  const auto started = Clock::now();
  while (true) {
    if (reached(started, s.health_check_timeout_ms)) {
      co_return std::unexpected(SdkError::internal("Rollback timed out before the restart step."));
    }
    const auto code = co_await poll_health(context, "health poll failed, reconnecting...");
    // No pause is needed on this path, because poll_health waits by itself once the handle is
    // gone.
    if (!code) continue;
    if (*code >= 1 && *code <= 5) {
      rt::log::info(kRollbackTarget, "health_status settled ({}), proceeding to master SET", *health_label(*code));
      co_return Result<void>{};
    }
    rt::log::info(kRollbackTarget, "health_status = {} (pending), waiting...", *code);
    co_await pause(s.health_poll_interval_ms);
  }
}

// Step 9: the switched nodes back on the bus, then the settle grace.
asio::awaitable<Result<void>> wait_nodes_online(UpgradeContext& context, std::uint32_t bitmap) {
  // The master restarts only after the nodes it was asked to switch answer again, and the hand is
  // left unrestarted if they do not. Unlike the health waits, this loop does not reconnect; it
  // relies on the handle that settle_health leaves behind.
  const auto& s = context.settings;
  rt::log::info(kRollbackTarget, "Waiting for rolled-back joints to come back online (bitmap=0x{:08X})", bitmap);
  const auto started = Clock::now();
  while (true) {
    if (reached(started, s.joints_online_timeout_ms)) {
      co_return std::unexpected(
          SdkError::internal("Rollback stopped: modules did not come back online; the hand was not restarted."));
    }
    if (!context.device) {
      co_await pause(s.joints_online_poll_ms);
      continue;
    }
    auto joined = co_await read_on_pool(*context.device, read_node_online);
    if (!joined || !*joined) {
      rt::log::info(kRollbackTarget, "node_online poll failed, retrying...");
      co_await pause(s.joints_online_poll_ms);
      continue;
    }
    // Only requested nodes count. With bitmap 0b0110 and online 0b1010 the missing part is 0b0100,
    // and the extra node is ignored. A bitmap of 0 passes on the first successful read.
    if (const std::uint32_t missing = bitmap & ~**joined; missing != 0) {
      rt::log::info(kRollbackTarget, "node_online missing bits 0x{:08X}, waiting...", missing);
      co_await pause(s.joints_online_poll_ms);
      continue;
    }
    rt::log::info(kRollbackTarget, "All rollback-target joints online; {}ms settle grace", s.joints_settle_grace_ms);
    // The grace is added after the last node shows up and is not measured against the time limit.
    co_await pause(s.joints_settle_grace_ms);
    co_return Result<void>{};
  }
}

// Step 11: the hand back after the master restart.
asio::awaitable<Result<void>> reconnect_after_restart(UpgradeContext& context) {
  const auto& s = context.settings;
  // The old session ends with the restart, so it is dropped before waiting; otherwise later steps
  // could go on using a handle to a connection that is about to die.
  co_await drop_handle(context);
  co_await pause(s.master_restart_delay_ms);
  report_progress(context, UpgradeState::WaitingForReboot, 85, "Scanning devices...");
  // The clock starts after the restart delay, so the whole reconnect limit is available for
  // attempts. With a delay of 3 s and a limit of 60 s, giving up comes about 63 s after the drop.
  const auto started = Clock::now();
  while (true) {
    if (reached(started, s.master_reconnect_timeout_ms)) {
      // The master command was already accepted, so this error cannot say which version runs and
      // tells the user to check.
      co_return std::unexpected(SdkError::internal(
          "MasterStateUnknown: rollback state is unconfirmed; the hand may be partially rolled back. Check the "
          "firmware versions before retrying."));
    }
    if (co_await reconnect_once(context)) break;
    co_await pause(s.master_reconnect_interval_ms);
  }
  rt::log::info(kRollbackTarget, "Reconnected to {} after master rollback ({:.1f}s)", context.device_name,
                seconds_since(started));
  emit_upgrade_phase(context, UpgradePhase::WaitingStable);
  report_progress(context, UpgradeState::Stabilising, 90, "Waiting for health check...");
  co_return Result<void>{};
}

// Step 12: the health check after the restart; false when it ended without a pass (left to the verification).
asio::awaitable<Result<bool>> health_after_restart(UpgradeContext& context) {
  // Sorts the codes into four outcomes: wait, pass, leave it to the verification, or fail. Running
  // out of time returns false instead of an error, in contrast to settle_health, because the
  // versions read back afterwards can still prove the rollback.
  const auto& s = context.settings;
  rt::log::info(kRollbackTarget, "Waiting for sboard to stabilise (health-check, rollback semantics)");
  const auto started = Clock::now();
  while (!reached(started, s.health_check_timeout_ms)) {
    const auto code = co_await poll_health(context, "Health poll failed, reconnecting...");
    if (!code) continue;
    rt::log::info(kRollbackTarget, "health_status = {}", *code);
    switch (*code) {
      // Each continue in this switch goes on with the while loop, and so passes the time limit
      // again.
      case 0:
        co_await pause(s.health_poll_interval_ms);
        continue;
      case 1:
      // RolledBack counts as a pass next to Ok, since going back to the other version is what was
      // asked for.
      case 4:
        rt::log::info(kRollbackTarget, "Sboard stable (health={})", *health_label(*code));
        report_progress(context, UpgradeState::Stabilising, 98, "Health check passed");
        co_return true;
      // Not an error yet: run_rollback goes on to compare the versions before and after, and that
      // check decides.
      case 5:
        rt::log::warn(kRollbackTarget, "health_status = RollbackFailed; deferring to readback verification");
        report_progress(context, UpgradeState::Stabilising, 96, "Rollback complete; verifying the result...");
        co_return false;
      case 6:
      case 7:
        rt::log::info(kRollbackTarget, "Device will reboot again, waiting...");
        report_progress(context, UpgradeState::Stabilising, 94, "Device rebooting for health-check...");
        // Dropping the handle before the next reboot makes the following turn pause and reconnect
        // instead of reading over the old link.
        co_await drop_handle(context);
        continue;
      // Reached by 2, 3 and codes above 7. health_label has a text for each of these, as it gives
      // none only for 0, 6 and 7, so the dereference holds; a change to that table must keep this
      // true.
      default: {
        const auto label = *health_label(*code);
        rt::log::error(kRollbackTarget, "Health check failed (status={}, label={})", *code, label);
        co_return std::unexpected(SdkError::internal(fmt::format("Health check failed: {} (status={})", label, *code)));
      }
    }
  }
  co_return false;
}

// Step 13: the snapshot after, read again while incomplete.
asio::awaitable<VersionSnapshot> snapshot_after(const UpgradeContext& context) {
  const auto& s = context.settings;
  // At least one snapshot is taken even with a setting of 0. A setting of 3 means the first one
  // and up to two retries.
  const std::uint32_t attempts = std::max<std::uint32_t>(1, s.snapshot_attempts);
  auto after = co_await take_version_snapshot(context);
  for (std::uint32_t retry = 1; !after.complete() && retry < attempts; ++retry) {
    rt::log::warn(kRollbackTarget, "Post-rollback version snapshot incomplete; retry {}/{} in {}ms", retry,
                  attempts - 1, s.snapshot_retry_interval_ms);
    co_await pause(s.snapshot_retry_interval_ms);
    after = co_await take_version_snapshot(context);
  }
  // The last snapshot is returned even if it is still incomplete; judging it is the task of
  // verify_rollback_outcome.
  co_return after;
}

}  // namespace

// Drives the whole rollback in a fixed order: bitmap, versions before, slaves, settled health,
// nodes online, master, reconnect, health, versions after, verification. The first hard failure
// ends it, and commands already accepted are not undone. The steps share the context, whose handle
// may be dropped and replaced on the way, so no step may keep a reference to the device across
// another one.
asio::awaitable<std::expected<RollbackOutcome, SdkError>> run_rollback(UpgradeContext& context,
                                                                       std::optional<std::uint32_t> slave_bitmap) {
  context.start_upgrade_timer();
  emit_upgrade_phase(context, UpgradePhase::Preparing);
  report_progress(context, UpgradeState::Preparing, 0, "Preparing rollback...");
  rt::log::info(kRollbackTarget, "Starting rollback for {} ({})", context.device_name, context.serial_number);

  auto bitmap = co_await choose_slave_bitmap(context, slave_bitmap);
  if (!bitmap) co_return std::unexpected(std::move(bitmap.error()));

  RollbackOutcome outcome;
  outcome.slave_bitmap = *bitmap;
  // Has to be read before the first command, because it is the reference the later snapshot is
  // compared with. An incomplete snapshot does not stop the run at this point.
  outcome.before = co_await take_version_snapshot(context);
  rt::log::info(kRollbackTarget, "Pre-rollback versions: firmware={}, master_detail={}B, slave_version={}B",
                outcome.before.firmware_version.value_or("none"),
                outcome.before.master_version_detail ? outcome.before.master_version_detail->size() : 0,
                outcome.before.slave_version ? outcome.before.slave_version->size() : 0);

  // Only an explicit 0 gets here, as a derived one has already failed in choose_slave_bitmap. The
  // waits before the master command still run.
  if (*bitmap == 0) {
    rt::log::info(kRollbackTarget, "slave_bitmap = 0 (master only, D3): skipping the slave rollback phase");
  } else if (auto slaves = co_await slave_phase(context, *bitmap); !slaves) {
    co_return std::unexpected(std::move(slaves.error()));
  }

  rt::log::info(kRollbackTarget, "=== Master rollback ===");
  report_progress(context, UpgradeState::Writing, 75, "Switching to the backup version...");
  // Health goes first because this wait can restore a lost connection, which the wait for the
  // nodes cannot.
  if (auto settled = co_await settle_health(context); !settled) co_return std::unexpected(std::move(settled.error()));
  if (auto back = co_await wait_nodes_online(context, *bitmap); !back) co_return std::unexpected(std::move(back.error()));

  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  static constexpr std::array<std::uint8_t, 1> kMasterCommand{1};
  if (auto sent = co_await send_command(*context.device, kMasterControl, kMasterCommand); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // From here on the hand restarts into its other slot: every failure leaves it in a state nobody can assume.
  rt::log::info(kRollbackTarget, "Master rollback command accepted; device will reboot");
  emit_upgrade_phase(context, UpgradePhase::WaitingReboot);
  report_progress(context, UpgradeState::WaitingForReboot, 80, "Restarting the hand...");
  {
    // The restart drops the link, as an upgrade's does: its receive errors and missed heartbeats are no news.
    const auto quiet = detail::expected_link_loss();
    // Both waits stay inside this block, so the object above covers the reconnects and any further
    // reboot during the health check, and is gone before the versions are read.
    if (auto back = co_await reconnect_after_restart(context); !back) co_return std::unexpected(std::move(back.error()));
    auto passed = co_await health_after_restart(context);
    if (!passed) co_return std::unexpected(std::move(passed.error()));
    // A missing pass is only a warning, which puts the full weight on the verification below.
    if (!*passed) rt::log::warn(kRollbackTarget, "Health check did not complete; requiring complete slot verification");
  }

  outcome.after = co_await snapshot_after(context);
  compare_rollback_versions(outcome.before, outcome.after);
  // The last gate: Done and 100 percent are reported only after the versions before and after have
  // been accepted for this bitmap.
  if (auto verified = verify_rollback_outcome(outcome.before, outcome.after, *bitmap); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }

  emit_upgrade_phase(context, UpgradePhase::Done);
  // Taken once before the final report, so the message, the log and the outcome carry the same
  // duration: 12340 ms reads as "12.3s".
  outcome.duration_ms = context.elapsed_upgrade_ms();
  report_progress(context, UpgradeState::Done, 100,
                  fmt::format("Rollback completed in {:.1f}s", static_cast<double>(outcome.duration_ms) / 1000.0));
  rt::log::info(kRollbackTarget, "Rollback completed for {} in {}ms", context.device_name, outcome.duration_ms);
  co_return outcome;
}

}  // namespace zarn::sdk
