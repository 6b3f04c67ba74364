/*
 * Feeds executor events into the rollback's bar and its unconfirmed flag.
 */
#include "commands/upgrade/rollback/feedback.hpp"

#include "commands/upgrade/progress.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"

namespace zarn::cli::upgrade {

// The bar reads the member `sn`, which is declared and so initialised before it; the parameter has
// been moved from by then.
RollbackProgress::RollbackProgress(bool hidden, std::string device_sn)
    : sn(std::move(device_sn)), bar(upgrade_progress_bar(hidden, sn)) {}

void rollback_feedback_handler(RollbackProgress& progress, const sdk::ExecutorFeedback& event) {
  if (event.name != "upgrade" && event.name != "rollback") return;
  const auto percent = sdk::feedback_percent(event);
  // The flag is atomic, so it is set outside the lock. A later, lower percentage does not clear
  // it.
  if (percent && *percent >= kUnconfirmablePercent) progress.outcome_unconfirmed = true;
  std::optional<std::string> text = sdk::feedback_message(event);
  if (!text || text->empty()) {
    text.reset();
    if (const auto state = sdk::feedback_upgrade_state(event)) text = std::string(sdk::upgrade_state_text(*state));
  }
  std::lock_guard held(progress.lock);
  if (percent) set_upgrade_percent(progress.bar, *percent);
  if (text) progress.bar.set_message(progress.sn + ": " + *text);
}

}  // namespace zarn::cli::upgrade
