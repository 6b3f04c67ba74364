#pragma once
// What the rollback's feedback handler shares with the flow: the bar (behind a lock, since the handler runs on
// the executor's task) and the flag that the rollback got far enough to have told the master to switch.

#include <atomic>
#include <mutex>
#include <string>

#include "console/progress_bar.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::cli::upgrade {

// From this percentage on, the master command may have been sent.
inline constexpr std::uint8_t kUnconfirmablePercent = 80;

struct RollbackProgress {
  RollbackProgress(bool hidden, std::string device_sn);

  const std::string sn;
  std::mutex lock;
  console::ProgressBar bar;  // under `lock`
  std::atomic<bool> outcome_unconfirmed = false;
};

// Takes the "upgrade" and "rollback" records: their percent moves the bar (80 or more also sets the flag), their
// message, or else their state's text, becomes "{sn}: {text}". It never prints a line of its own.
void rollback_feedback_handler(RollbackProgress& progress, const sdk::ExecutorFeedback& event);

}  // namespace zarn::cli::upgrade
