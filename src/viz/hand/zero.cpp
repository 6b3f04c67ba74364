/*
 * Zeroes the five tactile sensors in two layers. A blocking routine checks every sensor, commands
 * the calibration and polls until none is still calibrating; a coroutine runs it on a worker and
 * races it against Ctrl+C. They share one cancel flag, set by the coroutine and read by the worker
 * between device calls. A cancelled worker returns success, so it is the coroutine that turns a
 * press into the Interrupted outcome.
 */
#include "viz/hand/zero.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "console/lines.hpp"
#include "format/format.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::cli::viz {
namespace {

using sdk::Finger;

std::string name_of(Finger f) { return std::string(sdk::finger_name(f)); }
std::string_view model_name(std::uint8_t model) { return model == 1 ? "thumb" : "standard"; }

Error from_hand(const sdk::HandError& e) { return Error(e.to_string()); }

// The acquire load pairs with the release store made when Ctrl+C wins the race in
// run_tactile_zero.
bool cancelled(const ZeroCancelFlag& cancel) { return cancel->load(std::memory_order_acquire); }

// The error of a worker that did not give its own result.
Error worker_failed(const rt::JoinError& e) { return Error(e.to_string()).context("tactile zero worker failed"); }

}  // namespace

// The thumb must report 1 and the other fingers 0; a non-thumb sensor reporting 1 fails as
// "reported model thumb; expected standard".
std::expected<void, Error> check_tactile_model(Finger finger, std::uint8_t model) {
  const std::uint8_t expected = finger == Finger::Thumb ? 1 : 0;
  if (model == expected) return {};
  return std::unexpected(Error(name_of(finger) + " tactile sensor reported model " + std::string(model_name(model)) +
                               "; expected " + std::string(model_name(expected))));
}

// Blocks its thread. An empty success means either finished or cancelled, so the caller must know
// whether it set the flag. Cancelling after the commands went out just ends the waiting: no
// command is sent to stop a calibration.
std::expected<void, Error> zero_tactile_sensors(const sdk::Device& hand, std::chrono::nanoseconds poll_interval,
                                                std::chrono::nanoseconds timeout, const ZeroCancelFlag& cancel,
                                                const ZeroHooks& hooks) {
  // Pre-check: every sensor of the expected model and idle, before any is commanded.
  for (Finger f : sdk::kFingers) {
    if (cancelled(cancel)) return {};
    auto status = sdk::query_tactile_status(hand, f);
    if (!status) {
      return std::unexpected(
          from_hand(status.error()).context("failed to check " + name_of(f) + " tactile sensor before zeroing"));
    }
    if (auto ok = check_tactile_model(f, status->tactile_type); !ok) return ok;
    if (status->tactile_state == 1) {
      return std::unexpected(Error(name_of(f) + " tactile sensor is already calibrating; retry when it is ready"));
    }
  }

  if (cancelled(cancel)) return {};
  if (auto ok = sdk::tactile_calibrate_all(hand); !ok) {
    // The fingers before the refused one were commanded and stay calibrating: nothing is rolled back.
    return std::unexpected(from_hand(ok.error()).context(
        "tactile zeroing may be partial because not all five calibration commands were accepted"));
  }

  const auto start = hooks.now();
  for (;;) {
    if (cancelled(cancel)) return {};
    std::vector<std::string> pending;
    for (Finger f : sdk::kFingers) {
      if (cancelled(cancel)) return {};
      auto status = sdk::query_tactile_status(hand, f);
      if (!status) {
        return std::unexpected(from_hand(status.error())
                                   .context("tactile zeroing was started but " + name_of(f) +
                                            " completion status could not be read"));
      }
      if (auto ok = check_tactile_model(f, status->tactile_type); !ok) return ok;
      if (status->tactile_state == 1) pending.push_back(name_of(f));
    }
    // Tested before the deadline, so a round that finds all five done succeeds even if its queries
    // ran past the timeout.
    if (pending.empty()) return {};

    const auto elapsed = hooks.now() - start;
    if (elapsed >= timeout) {
      std::string names;
      for (const std::string& n : pending) names += (names.empty() ? "" : ", ") + n;
      const float seconds = std::chrono::duration<float>(timeout).count();
      return std::unexpected(Error("tactile zeroing did not finish within " +
                                   format::fixed(static_cast<double>(seconds), 1) + " s; still calibrating: " + names));
    }
    if (cancelled(cancel)) return {};
    // The sleep is cut to the time left, which is positive here. With a 10 s timeout, a 0.5 s
    // interval and 9.8 s elapsed it sleeps 0.2 s, giving one last round of queries at the
    // deadline.
    hooks.sleep(std::min<std::chrono::nanoseconds>(poll_interval, timeout - elapsed));
  }
}

asio::awaitable<std::expected<ZeroOutcome, Error>> run_tactile_zero(sdk::Device hand, const VizConfig& config,
                                                                    ZeroHooks hooks) {
  console::write_stderr(
      "Tactile zero: keep all five fingertip surfaces unloaded.\n"
      "Tactile zero: checking sensors and capturing the runtime baseline...\n");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Listening first: a listener that cannot be installed ends the step before any device command.
  auto ctrl_c = hooks.listen_ctrl_c();
  if (!ctrl_c) {
    co_return std::unexpected(
        Error(ctrl_c.error().message()).context("failed to listen for Ctrl+C during tactile zeroing"));
  }

  const auto poll = config.zero_poll_interval;
  const auto timeout = config.zero_timeout;
  // The worker owns the device handle and its own copies of the durations, hooks and flag pointer,
  // so it borrows nothing from this coroutine.
  auto worker = rt::spawn_blocking([hand = std::move(hand), poll, timeout, cancel, hooks] {
    return zero_tactile_sensors(hand, poll, timeout, cancel, hooks);
  });

  auto first = co_await rt::select_random(worker.on_join(), ctrl_c->on_press());
  if (first.index() == 0) {
    auto joined = std::get<0>(std::move(first));
    // Two layers of failure: the outer one means the worker gave no result, the inner one is the
    // zeroing's own error.
    if (!joined) co_return std::unexpected(worker_failed(joined.error()));
    if (!*joined) co_return std::unexpected(std::move(*joined).error());
    console::write_stderr("Tactile zero: ready.\n");
    co_return ZeroOutcome::Ready;
  }

  cancel->store(true, std::memory_order_release);
  console::write_stderr("\ninterrupted; waiting for any in-flight tactile zero operation...\n");
  // The worker can't be stopped mid-call, so this waits until it reaches its next flag check, at
  // most after the current device call or sleep. An error it returns meanwhile is reported in
  // place of Interrupted.
  auto joined = co_await worker.join();
  if (!joined) co_return std::unexpected(worker_failed(joined.error()));
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  console::write_stderr("interrupted, disconnecting...\n");
  co_return ZeroOutcome::Interrupted;
}

}  // namespace zarn::cli::viz
