#pragma once
// Re-zeroing a ZH2's five fingertip tactile sensors before the live view: each sensor captures a new baseline
// while the fingertips are unloaded, and the view waits until all five report that they are done. The sensor
// work is blocking device I/O on a worker of the runtime's blocking pool; the command task waits for the worker
// or for Ctrl+C, and after Ctrl+C still waits for the worker, so that no device command is in flight when the
// session is closed.
//
//   auto zeroed = co_await run_tactile_zero(hand, config);   // in the command task, before the model loads
//   if (!zeroed) ...close the session, fail with zeroed.error()...
//   if (*zeroed == ZeroOutcome::Interrupted) ...close the session, end successfully...

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand/hand_access.hpp"

namespace zarn::cli::viz {

// Set once by the command task; the worker only reads it.
using ZeroCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The worker's clock and sleep, and the command task's Ctrl+C, replaceable so that the timing rules can be
// tested in milliseconds and a press or a failure to listen can be played.
struct ZeroHooks {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<std::expected<rt::CtrlCListener, std::error_code>()> listen_ctrl_c = [] {
    return rt::CtrlC::listen();
  };
};

// The thumb's sensor must report model 1 ("thumb"), every other finger's model 0 ("standard"):
// "{finger} tactile sensor reported model {reported}; expected {expected}".
std::expected<void, Error> check_tactile_model(sdk::Finger finger, std::uint8_t model);

// Blocking, on the worker: checks the five sensors (model, not already calibrating), commands all five to
// calibrate, then polls their status every `poll_interval` until none is calibrating or `timeout` has passed
// since the commands (never sleeping past it). A set cancel flag stops it with success before its next query.
std::expected<void, Error> zero_tactile_sensors(const sdk::Device& hand, std::chrono::nanoseconds poll_interval,
                                                std::chrono::nanoseconds timeout, const ZeroCancelFlag& cancel,
                                                const ZeroHooks& hooks = {});

enum class ZeroOutcome : std::uint8_t {
  Ready,        // "Tactile zero: ready." was printed: go on with the model
  Interrupted,  // Ctrl+C: the worker has stopped and "interrupted, disconnecting..." was printed
};

// The driver, in the command task: prints the two guidance lines on stderr, starts the worker with the
// config's poll interval and timeout on the current runtime's blocking pool and waits for it or Ctrl+C (in a
// random order on every wait). A worker error, or a worker that did not complete ("tactile zero worker
// failed"), is the error; so is a Ctrl+C that cannot be listened for ("failed to listen for Ctrl+C during
// tactile zeroing"), found before the worker starts.
asio::awaitable<std::expected<ZeroOutcome, Error>> run_tactile_zero(sdk::Device hand, const VizConfig& config,
                                                                    ZeroHooks hooks = {});

}  // namespace zarn::cli::viz
