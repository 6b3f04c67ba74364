#pragma once
// The rollback flow of a ZH2 hand: switch the chosen slave nodes to their other slot and follow that phase, wait
// for the start-up health check and for the switched nodes, switch the master (the hand restarts), reconnect, wait
// for the health check again, and accept the result only when the version details prove the switch.
//
//   auto ctx = rollback_context_for_device(device).context;   // the ZH2's timings
//   ctx.on_progress = rollback_progress_adapter(hook);
//   auto outcome = co_await run_rollback(ctx, std::nullopt);  // the online nodes
//
// Every failure once the master command was accepted leaves the hand in a state the caller cannot assume: those
// texts alone start "MasterStateUnknown: ", "Health check failed: " and "Rollback outcome unconfirmed.".

#include <cstdint>
#include <expected>
#include <optional>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/rollback_outcome.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

// The context's handle and timings; the explicit bitmap as given (see rollback_slave_bitmap).
asio::awaitable<std::expected<RollbackOutcome, SdkError>> run_rollback(UpgradeContext& context,
                                                                       std::optional<std::uint32_t> slave_bitmap);

}  // namespace zarn::sdk
