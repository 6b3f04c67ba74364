// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "execute/rollback_entry.hpp"

#include <algorithm>
#include <array>

#include "execute/entry_steps.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/execute/rollback_checks.hpp"
#include "zarn/sdk/execute/rollback_run.hpp"

namespace zarn::sdk {
namespace {

constexpr std::array<std::string_view, 2> kRollbackResources = {"slave_rollback_control", "master_rollback_control"};

// Looks for both names in the device's resource list, the slave's first, so the error names the
// first one missing.
std::expected<void, SdkError> check_rollback_resources(const Device& device) {
  std::vector<std::string> names;
  for (auto& r : list_all_resources(device)) names.push_back(std::move(r.name));
  for (auto want : kRollbackResources) {
    if (std::ranges::find(names, want) == names.end()) return std::unexpected(SdkError::path_not_found(std::string(want)));
  }
  return {};
}

// All refusals come before run_rollback, so a failed check sends no rollback command. The
// reference parameters stay valid because rollback_entry_run keeps the objects in its own frame
// and awaits this coroutine to its end.
asio::awaitable<std::expected<std::string, SdkError>> checked_run(const Device& device, const TypedFields& params,
                                                                  FeedbackHook feedback,
                                                                  const RollbackEntryOptions& options) {
  if (auto ok = check_rollback_resources(device); !ok) co_return std::unexpected(std::move(ok.error()));
  auto tactile = hand_has_tactile_modules(device);
  if (!tactile) co_return std::unexpected(std::move(tactile.error()));
  if (auto ok = reject_tactile_rollback(*tactile, true); !ok) co_return std::unexpected(std::move(ok.error()));

  // The lock object lives until this coroutine ends, so it spans the whole run and is destroyed on
  // every way out.
  auto lock = acquire_upgrade_lock(device);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // When this yields nothing, run_rollback derives the bitmap from the online nodes.
  const auto bitmap = typed_param<std::uint32_t>(params, "slave_bitmap", "u32", typed_value_as_u32);
  if (bitmap) {
    // Only bits 0 to 24 are accepted: 0x02000000 is refused here, whereas an online bitmap is
    // merely cropped. A bitmap of 0 passes and means master only.
    if (auto ok = check_explicit_slave_bitmap(*bitmap); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto context = rollback_context_for_device(device).context;
  context.manager = options.manager;
  // The hook adjusts settings that come from the device, so it runs after the context is built and
  // before run_rollback reads them.
  if (options.tune) options.tune(context.settings);
  context.on_progress = rollback_progress_adapter(std::move(feedback));

  auto run = run_rollback(context, bitmap);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return rollback_outcome_text(*outcome);
}

}  // namespace

asio::awaitable<std::expected<std::string, SdkError>> rollback_entry_run(Device device, TypedFields params,
                                                                         FeedbackHook feedback,
                                                                         RollbackEntryOptions options) {
  // Created before the run and asked for its report after it, with true on failure, so refused
  // checks are reported as well as failed rollbacks.
  ConnectCloseReport close_report(device.client_device()->serial_number());
  auto run = checked_run(device, params, std::move(feedback), options);
  auto result = co_await std::move(run);
  auto report = close_report.report(!result.has_value());
  co_await std::move(report);
  co_return result;
}

// Uses the default options, and so the process-wide manager. An empty outcome text still counts as
// completed, because only an error from the run is passed on as a failure.
ExecuteRun rollback_entry(ExecutorContext ctx) {
  auto run = rollback_entry_run(std::move(ctx.device), std::move(ctx.params), std::move(ctx.feedback));
  auto text = co_await std::move(run);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return ExecuteResponse::completed("rollback", std::move(*text));
}

}  // namespace zarn::sdk
