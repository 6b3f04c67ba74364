#pragma once
// One flash of one device: connect again, check it is the device meant, apply the last version rules, run the
// SDK's "upgrade" executor with the image under the device's deadline, and tell how the device stands after it.
// Every call yields exactly one row; nothing here ends the command.
//
//   auto row = flash_step(FlashSource::catalog(bin, step), target, env, deadline, args.force);

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/upgrade/plan.hpp"
#include "console/progress_bar.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "report/upgrade.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::cli::upgrade {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kUnverifiedNote =
    "UNVERIFIED local file (no manifest, no digest/type/version check)";

struct FlashSource {
  enum class Kind { Catalog, Package, Bare };
  Kind kind = Kind::Bare;
  std::string image_path;
  std::optional<std::string> expected;  // the version the image installs; none for a bare image
  const PlanStep* step = nullptr;       // a catalog step's plan (identity, transition rules)
  std::string device_type;              // a package manifest's

  static FlashSource catalog(std::string image_path, const PlanStep& step);
  static FlashSource package(std::string image_path, const report::Manifest& manifest);
  static FlashSource bare(std::string image_path);
};

// The note every row of the flash carries: the unverified bare image, the package that declares no type.
std::optional<std::string> flash_note(const FlashSource& source);

// The error of a flash that Ctrl+C stopped.
inline constexpr std::string_view kInterruptedFlash = "interrupted with Ctrl+C during the flash";

// With `ctrl_c`, a press stops the executor: the row says so, with what to run next.
report::UpgradeRow flash_step(const FlashSource& source, const TargetArgs& target, const CommandEnv& env,
                              Clock::time_point deadline, bool force, const infra::CtrlCWatch* ctrl_c = nullptr);

// The check's selector of a device: the target's address when it was reached by one (a scan may not find it),
// else its serial number.
std::string check_selector(const TargetArgs& target, const std::string& sn);
// What to run after a flash that stopped midway: the check, and the rollback where the device has one.
std::string interrupted_flash_advice(const TargetArgs& target, const std::string& sn, bool rollback_supported);

// The progress of one flash as the executor reports it: the bar, and a state line on standard error at each
// change of state when state lines are on. Shared with the executor's side, which may outlive the flash.
class UpgradeFeedback {
 public:
  UpgradeFeedback(bool hide_bar, bool human, std::string sn);
  void on_event(const sdk::ExecutorFeedback& event);
  // Whether the last report with a state was of the image's transfer (or the device ready for it).
  bool transferring();
  // Ends the bar; later events are dropped.
  void finish();

 private:
  std::mutex mu_;
  std::string sn_;
  console::ProgressBar bar_;
  bool state_lines_;
  bool finished_ = false;
  std::optional<sdk::UpgradeState> last_printed_;
  bool transferring_ = false;
};

// The executor's progress callback: "upgrade" records only.
sdk::FeedbackFn upgrade_feedback_handler(std::shared_ptr<UpgradeFeedback> feedback);

}  // namespace zarn::cli::upgrade
