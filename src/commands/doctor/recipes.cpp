// Each device type's diagnosis recipe. Only the glove has one: two frame collections running together, then the
// library's EMF and tactile checks over what arrived. A collection that fails becomes its check's failure.

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "commands/doctor/default_item.hpp"
#include "commands/doctor/runtime.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/config.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/emf.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription/collect_frames.hpp"

namespace zarn::cli::doctor {
namespace {

using zarn::doctor::CheckLayer;
using zarn::doctor::CheckStatus;
using zarn::doctor::DiagnosisCheck;
using Frames = std::vector<std::vector<float>>;

// Collects frames of one topic and flattens two layers of failure into one string: the outer is
// the time limit running out, the inner is the collection's own error. The topic is taken by value
// because the coroutine is spawned and can outlive the caller's argument, while device is a
// reference and must stay alive until the task has ended.
template <class T>
asio::awaitable<std::expected<Frames, std::string>> collect_values(const sdk::Device& device, std::string topic,
                                                                   std::size_t count,
                                                                   std::chrono::milliseconds limit,
                                                                   std::chrono::milliseconds spacing = {}) {
  auto collected = co_await rt::with_timeout(limit, sdk::collect_frames<T>(device, topic, count, spacing));
  if (!collected) {
    co_return std::unexpected(
        fmt::format("timed out after {}ms collecting {} frame(s) from '{}'", limit.count(), count, topic));
  }
  if (!*collected) co_return std::unexpected(collected->error().to_string());
  Frames values;
  values.reserve(collected->value().size());
  for (auto& frame : collected->value()) values.push_back(std::move(frame.data));
  co_return values;
}

// Two separate results, so a failed topic leaves the other one usable.
struct Collections {
  std::expected<Frames, std::string> emf;
  std::expected<Frames, std::string> tactile;
};

// The task's result, or none once `stop` says yes (asked every 100 ms): the task is then aborted and awaited, so
// that its subscription is gone before the device is closed.
template <class T>
asio::awaitable<std::optional<std::expected<T, rt::JoinError>>> join_unless_stopped(
    const rt::JoinHandle<T>& task, const std::function<bool()>& stop) {
  // Without a stop function there is nothing to poll, and calling an empty std::function would
  // throw.
  if (!stop) co_return co_await task.join();
  for (;;) {
    // Asked before each wait, so a stop that is already set wins over a task that has finished,
    // whose result is then discarded.
    if (stop()) {
      task.abort();
      co_await task.join();
      co_return std::nullopt;
    }
    // The join is index 0 and the sleep index 1; when the sleep ends first, the loop goes round
    // and asks stop again.
    auto first = co_await rt::select_biased(task.on_join(), rt::on_sleep(std::chrono::milliseconds(100)));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
  }
}

// None when stopped: both collections are then aborted.
asio::awaitable<std::optional<Collections>> collect_glove_frames(const sdk::Device& device,
                                                                 const DefaultItemOptions& options) {
  // Both tasks are started before either is awaited, so their time limits run side by side: with
  // 5000 ms the pair needs about 5 seconds, not 10.
  auto emf = rt::spawn(collect_values<core::schemas::EmfRawData>(device, "emf_raw_data", options.collection_frames,
                                                                 options.collection_timeout));
  auto tactile = rt::spawn(collect_values<core::schemas::TactileFrame>(device, "tactile", options.collection_frames,
                                                                       options.collection_timeout,
                                                                       options.tactile_spacing));
  auto emf_joined = co_await join_unless_stopped(emf, options.stop);
  // The EMF task has been aborted and joined by now, but the tactile one still holds a reference
  // to device and has to end before this returns.
  if (!emf_joined) {
    tactile.abort();
    co_await tactile.join();
    co_return std::nullopt;
  }
  auto tactile_joined = co_await join_unless_stopped(tactile, options.stop);
  // The EMF task ended before the tactile wait began, so there is nothing else to abort.
  if (!tactile_joined) co_return std::nullopt;
  // Turns a JoinError into the same string form as a collection failure and otherwise passes the
  // inner result through.
  auto unwrap = [](auto joined) -> std::expected<Frames, std::string> {
    if (!joined) return std::unexpected(std::string("frame collection task failed"));
    return std::move(*joined);
  };
  co_return Collections{unwrap(std::move(*emf_joined)), unwrap(std::move(*tactile_joined))};
}

}  // namespace

// Builds a one-check result whose status the caller picks. The device id is padded to two hex
// digits: 5 prints as 0x05, 300 as 0x12c.
RecipeResult doctor_no_recipe_result(std::string_view sn, std::uint16_t device_id, CheckStatus status) {
  return RecipeResult{
      .checks = {zarn::doctor::new_check("recipe", "connect & diagnose", CheckLayer::access, status,
                                         fmt::format("no diagnostic recipe for device (sn={}, device_id=0x{:02x})",
                                                     sn, device_id))},
      .unsupported = true};
}

std::vector<DiagnosisCheck> run_glove_recipe(const sdk::Device& device, const DefaultItemOptions& options) {
  auto config = zarn::doctor::parse_glove_config(options.glove_config);
  // Parsed before collecting, so a bad config is reported at once without waiting for frames.
  if (!config) {
    return {zarn::doctor::new_check("config", "Config", CheckLayer::device, CheckStatus::fail,
                                    "invalid config: " + config.error())};
  }
  // Blocks this thread until the coroutine is done, which keeps the device and options references
  // it holds valid throughout.
  auto collected = block_on_runtime(collect_glove_frames(device, options));
  // An empty list means stopped; a run that goes on returns the EMF check followed by the tactile
  // one.
  if (!collected) return {};  // stopped
  Collections& frames = *collected;
  const auto requested = static_cast<std::uint64_t>(options.collection_frames);
  const auto limit_ms = static_cast<std::uint64_t>(options.collection_timeout.count());
  std::vector<DiagnosisCheck> checks;
  if (frames.emf) {
    checks.push_back(zarn::doctor::run_emf_check(*frames.emf, config->emf));
  } else {
    checks.push_back(zarn::doctor::collection_failure_check("emf_disconnect", "EMF disconnect check", "emf_raw_data",
                                                            requested, limit_ms, frames.emf.error()));
  }
  if (frames.tactile) {
    checks.push_back(zarn::doctor::run_tactile_check(*frames.tactile, config->tactile));
  } else {
    checks.push_back(zarn::doctor::collection_failure_check("tactile_dead_pixel", "tactile dead-pixel check",
                                                            "tactile", requested, limit_ms, frames.tactile.error()));
  }
  return checks;
}

}  // namespace zarn::cli::doctor
