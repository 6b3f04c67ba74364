#pragma once
// The log targets of the firmware executors' building blocks.

#include <string_view>

namespace zarn::sdk::detail {

inline constexpr std::string_view kUpgradeBaseTarget = "zarn_sdk::execute::executors::upgrade::base";
inline constexpr std::string_view kUpgradeJointTarget = "zarn_sdk::execute::executors::upgrade::joint";

}  // namespace zarn::sdk::detail
