#pragma once
// The executor of the operation "rollback" (ZH2 hands only): the device's rollback resources, the refusal of hands
// with tactile modules, the upgrade lock, the optional u32 parameter "slave_bitmap", the rollback flow with its
// reports as "rollback" events, and the outcome's TOML text as the executor's result.
//
//   ScopedExecutorRow row("rollback", rollback_entry);   // the registry's row holds it already
//
// Tests run it with a manager of their own and millisecond timings through rollback_entry_run.

#include <expected>
#include <functional>
#include <string>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/execute/executor.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

struct RollbackEntryOptions {
  SdkManager* manager = nullptr;               // the one reconnects go through; null: the process-wide one
  std::function<void(UpgradeSettings&)> tune;  // applied to the device's timings before the run
};

// The outcome's TOML text, or the first failure.
asio::awaitable<std::expected<std::string, SdkError>> rollback_entry_run(Device device, TypedFields params,
                                                                         FeedbackHook feedback,
                                                                         RollbackEntryOptions options = {});

ExecuteRun rollback_entry(ExecutorContext ctx);

}  // namespace zarn::sdk
