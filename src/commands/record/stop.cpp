// The waits of a recording that race against the operator's signals: the readiness of the channels and the
// recorder's stop.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <set>

#include "commands/record/run.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::cli::record {
namespace {

constexpr std::string_view kTarget = "zarn_cli::record";

// A failed listener costs only its own signal: the reason goes to the debug log and the recording
// carries on without it.
std::optional<rt::SignalListener> installed(std::expected<rt::SignalListener, std::error_code> listener,
                                            std::string_view name) {
  if (listener) return std::move(*listener);
  rt::log::debug(kTarget, "cannot listen for {}: {}", name, listener.error().message());
  return std::nullopt;
}

// Keeps the order of `required`, so error texts list topics as they were planned. Channels without
// a topic cannot satisfy anything.
std::vector<std::string> missing_topics(const recording::QualitySnapshot& snapshot,
                                        const std::vector<std::string>& required) {
  std::set<std::string> seen;
  for (const auto& c : snapshot.channels) {
    if (c.topic) seen.insert(*c.topic);
  }
  std::vector<std::string> out;
  for (const auto& t : required) {
    if (!seen.contains(t)) out.push_back(t);
  }
  return out;
}

std::string stop_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The shared pointer is held by value in the coroutine frame, so the handle outlives a caller that
// has returned ForcedExit while this is still running.
asio::awaitable<recording::StopResult> stop_task(std::shared_ptr<recording::RecordingHandle> handle) {
  co_return co_await handle->stop();
}

}  // namespace

StopSignals StopSignals::listen() {
  return StopSignals{installed(rt::CtrlC::listen(), "Ctrl+C"), installed(rt::TermSignal::listen(), "SIGTERM")};
}

// Both arguments are taken by value because this runs in a spawned task and must not depend on the
// caller's objects.
asio::awaitable<std::expected<void, Error>> wait_for_required_channels(
    rt::watch::Receiver<recording::QualitySnapshot> quality, std::vector<std::string> required) {
  for (;;) {
    // Checked before the first wait, so channels that are already present end it without needing
    // another snapshot.
    if (missing_topics(quality.borrow_and_update(), required).empty()) co_return std::expected<void, Error>{};
    if (auto changed = co_await quality.changed(); !changed) {
      co_return std::unexpected(Error("recording channels closed during startup"));
    }
  }
}

asio::awaitable<Readiness> await_recording_ready(const rt::watch::Receiver<recording::QualitySnapshot>& quality,
                                                 const std::vector<std::string>& required, StopSignals& signals) {
  // The result has three layers, unpacked in order below: whether the task ran to its end, whether
  // it did so in time, and what the wait itself returned.
  auto wait = rt::spawn(rt::with_timeout(kReadinessWait, wait_for_required_channels(quality, required)));
  auto won = co_await rt::select_random(wait.on_join(), signals.on_ctrl_c(), signals.on_term());
  // Index 0 is the wait; 1 and 2 are the two signals.
  if (won.index() != 0) {
    wait.abort();
    co_return Interrupted{};
  }
  auto& joined_result = std::get<0>(won);
  if (!joined_result) co_return Error("failed to wait for the recording channels: " + joined_result.error().to_string());
  auto& timed = *joined_result;
  // Time ran out. The snapshot is read again to name what is missing: with a, b and c required and
  // only b present, the text ends in "a, c".
  if (!timed) {
    co_return Error("teleoperation is not publishing all required channels: " +
                    stop_joined(missing_topics(quality.borrow(), required)));
  }
  if (!*timed) co_return std::move(timed->error());
  co_return std::monostate{};
}

asio::awaitable<FinishResult> stop_recorder_or_force(std::shared_ptr<recording::RecordingHandle> handle) {
  // New listeners, so that the press which ended the recording is not taken for the second one
  // that forces the exit.
  StopSignals again = StopSignals::listen();
  auto stop = rt::spawn(stop_task(std::move(handle)));
  auto won = co_await rt::select_random(stop.on_join(), again.on_ctrl_c(), again.on_term());
  if (won.index() != 0) co_return ForcedExit{};
  auto& joined_result = std::get<0>(won);
  // A stop task that broke down becomes an ordinary stop error. Its kind is not ChannelRecorder,
  // so classify_recording_outcome marks the run as failed. The text falls back to to_string() when
  // the message is empty.
  if (!joined_result) {
    co_return recording::StopResult(std::unexpected(
        recording::RecordingError::of(recording::RecordingErrorKind::EncoderPanic, joined_result.error().message().empty()
                                                                            ? joined_result.error().to_string()
                                                                            : joined_result.error().message())));
  }
  co_return std::move(*joined_result);
}

}  // namespace zarn::cli::record
