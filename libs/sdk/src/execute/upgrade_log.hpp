#pragma once
// The log targets of the firmware executors: their entries, their flows and their building blocks.

#include <string_view>

#include "zarn/runtime/log_demotion.hpp"

namespace zarn::sdk::detail {

inline constexpr std::string_view kUpgradeEntryTarget = "zarn_sdk::execute::executors::upgrade::entry";
inline constexpr std::string_view kUpgradeSimpleTarget = "zarn_sdk::execute::executors::upgrade::simple";
inline constexpr std::string_view kRollbackTarget = "zarn_sdk::execute::executors::upgrade::rollback";
inline constexpr std::string_view kUpgradeBaseTarget = "zarn_sdk::execute::executors::upgrade::base";
inline constexpr std::string_view kUpgradeJointTarget = "zarn_sdk::execute::executors::upgrade::joint";

// While the device erases, processes and restarts, its link is expected to drop: the receive errors and missed
// heartbeats of that window are written as INFO, out of a terminal that shows warnings.
inline rt::log::Demotion expected_link_loss() {
  return rt::log::Demotion({"zarn_client::message::actor", "zarn_client::device"}, rt::log::Level::Info);
}

}  // namespace zarn::sdk::detail
