/*
 * Switches the stream to full rate and hands back a guard that can undo it, with the device calls
 * made on the blocking pool. The stored set_rate_ function is also the mark that a restore is due:
 * restore(), the moves and the destructor path take it out before doing anything else, so only the
 * first of them acts. The awaited and the detached path both end in run_restore, which logs a
 * failure and goes on.
 */
#include "execute/executors/calibrate/emf_rate.hpp"

#include <utility>

#include "execute/executors/calibrate/errors.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"

namespace zarn::sdk::calibrate {
namespace {

void run_restore(const std::function<std::expected<std::uint16_t, SdkError>(std::uint16_t)>& set_rate,
                 std::uint16_t hz) {
  if (auto r = set_rate(hz); !r) {
    rt::log::error(kCalibrateTarget, "[calibrate] failed to restore emf_poses rate to {} Hz: {}", hz,
                   r.error().to_string());
  }
}

}  // namespace

EmfRateRestore::EmfRateRestore(std::function<std::expected<std::uint16_t, SdkError>(std::uint16_t)> set_rate,
                               std::uint16_t hz)
    : set_rate_(std::move(set_rate)), hz_(hz) {}

// The exchange leaves the source definitely empty, which a plain move of a std::function does not
// promise; otherwise both guards might restore.
EmfRateRestore::EmfRateRestore(EmfRateRestore&& o) noexcept
    : set_rate_(std::exchange(o.set_rate_, nullptr)), hz_(o.hz_) {}

EmfRateRestore& EmfRateRestore::operator=(EmfRateRestore&& o) noexcept {
  if (this != &o) {
    // A restore still due on the overwritten guard would be lost, so it is started first.
    restore_detached();
    set_rate_ = std::exchange(o.set_rate_, nullptr);
    hz_ = o.hz_;
  }
  return *this;
}

EmfRateRestore::~EmfRateRestore() { restore_detached(); }

void EmfRateRestore::restore_detached() {
  auto set_rate = std::exchange(set_rate_, nullptr);
  if (!set_rate) return;
  // A destructor cannot await: the pool runs it and nobody waits. Off any runtime the restore runs here.
  if (auto rt = rt::Runtime::current()) {
    (void)rt::spawn_blocking(*rt, [set_rate = std::move(set_rate), hz = hz_] { run_restore(set_rate, hz); });
  } else {
    run_restore(set_rate, hz_);
  }
}

asio::awaitable<void> EmfRateRestore::restore() {
  auto set_rate = std::exchange(set_rate_, nullptr);
  if (!set_rate) co_return;
  // The job owns copies of what it needs, but the error log below reads hz_ after the await, so
  // the guard must stay alive until then.
  auto job = on_blocking_pool([set_rate = std::move(set_rate), hz = hz_] { run_restore(set_rate, hz); });
  auto done = co_await std::move(job);
  if (!done) {
    rt::log::error(kCalibrateTarget, "[calibrate] failed to restore emf_poses rate to {} Hz: {}", hz_,
                   done.error().to_string());
  }
}

asio::awaitable<void> restore_emf_rate(EmfRateRestore& restore) {
  auto op = restore.restore();
  co_await std::move(op);
}

asio::awaitable<std::expected<EmfRateRestore, SdkError>> force_emf_full_rate(EmfRateControl control) {
  auto read = on_blocking_pool(control.current_rate);
  auto previous = co_await std::move(read);
  // The outer result tells whether the pool ran the job, the inner one whether the device call
  // succeeded.
  if (!previous) co_return std::unexpected(SdkError::internal(previous.error().to_string()));
  if (!*previous) co_return std::unexpected(std::move(previous->error()));
  const std::optional<std::uint16_t> prev = **previous;

  // Copied, because the guard takes the original afterwards.
  auto set = on_blocking_pool([set_rate = control.set_rate] { return set_rate(0); });
  auto applied = co_await std::move(set);
  if (!applied) co_return std::unexpected(SdkError::internal(applied.error().to_string()));
  if (*applied) {
    // With no known rate, the restore asks for 0 again, which is full rate; a known 100 Hz comes
    // back as 100.
    const std::uint16_t target = prev.value_or(0);
    rt::log::info(kCalibrateTarget, "[calibrate] forced emf_poses to full rate for collection; restore target is {} Hz",
                  target);
    co_return EmfRateRestore(std::move(control.set_rate), target);
  }
  const SdkError& e = applied->error();
  if (e.kind == SdkError::Kind::UnsupportedOperation && !prev) {
    rt::log::info(kCalibrateTarget,
                  "[calibrate] emf_poses rate control is unavailable; collecting at the device default: {}",
                  e.to_string());
    co_return EmfRateRestore();
  }
  co_return std::unexpected(calibrate_error(CalibrateError::ForceRateFailed, force_rate_failed_message(prev, e)));
}

}  // namespace zarn::sdk::calibrate
