#pragma once
// The time limits of an upgrade run and the SDK executor it flashes with, in one record: the product's values by
// default, a test's own (in milliseconds) through CommandEnv::upgrade_settings.

#include <chrono>
#include <functional>

#include "commands/command.hpp"
#include "commands/upgrade/plan.hpp"
#include "zarn/sdk/execute/executor.hpp"

namespace zarn::cli::upgrade {

// Shortens the per-device budget to this many milliseconds; for tests of the built program only.
inline constexpr const char* kTestDeviceBudgetVar = "ZARN_TEST_DEVICE_BUDGET_MS";

struct UpgradeSettings {
  // What one device may take to be flashed, from its first step (a download's time is added to it).
  std::chrono::milliseconds device_budget{300'000};
  // The read of the firmware version over a fresh connection after a flash (also bounded by the budget left).
  std::chrono::milliseconds confirm_limit{15'000};
  PlanOptions plan = {};
  // The "upgrade" executor to run in place of the SDK's built-in row (tests give it quick settings and their
  // own manager); empty: the built-in row.
  std::function<sdk::ExecuteRun(sdk::ExecutorContext)> executor = {};
};

// The invocation's settings: the env's record, else the product's (with the test budget variable applied).
const UpgradeSettings& upgrade_settings(const CommandEnv& env);

}  // namespace zarn::cli::upgrade
