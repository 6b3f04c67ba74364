#pragma once
// The log targets of the rollback executor: its flow, and its entry (shared with the upgrade's).

#include <string_view>

namespace zarn::sdk::detail {

inline constexpr std::string_view kRollbackTarget = "zarn_sdk::execute::executors::upgrade::rollback";
inline constexpr std::string_view kRollbackEntryTarget = "zarn_sdk::execute::executors::upgrade::entry";

}  // namespace zarn::sdk::detail
