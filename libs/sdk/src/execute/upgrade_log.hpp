#pragma once
// The log targets of the firmware executors: their entries, their flows and their building blocks.

#include <string_view>

namespace zarn::sdk::detail {

inline constexpr std::string_view kUpgradeEntryTarget = "zarn_sdk::execute::executors::upgrade::entry";
inline constexpr std::string_view kUpgradeSimpleTarget = "zarn_sdk::execute::executors::upgrade::simple";
inline constexpr std::string_view kRollbackTarget = "zarn_sdk::execute::executors::upgrade::rollback";
inline constexpr std::string_view kUpgradeBaseTarget = "zarn_sdk::execute::executors::upgrade::base";
inline constexpr std::string_view kUpgradeJointTarget = "zarn_sdk::execute::executors::upgrade::joint";

}  // namespace zarn::sdk::detail
