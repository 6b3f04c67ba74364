/*
 * Picks the limits and executor of an upgrade run: a record on the env wins, otherwise one product
 * record is built on first use and kept.
 */
#include "commands/upgrade/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zarn::cli::upgrade {
namespace {

UpgradeSettings product_settings() {
  UpgradeSettings settings;
  if (const char* text = std::getenv(kTestDeviceBudgetVar)) {
    const std::string_view value(text);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "-1" or "0"
    // keeps the default.
    if (ec == std::errc() && end == value.data() + value.size() && ms > 0) {
      settings.device_budget = std::chrono::milliseconds(ms);
    }
  }
  return settings;
}

}  // namespace

const UpgradeSettings& upgrade_settings(const CommandEnv& env) {
  if (env.upgrade_settings) return *env.upgrade_settings;
  static const UpgradeSettings settings = product_settings();
  return settings;
}

}  // namespace zarn::cli::upgrade
