#pragma once
// The telemetry's diagnostic targets. No record ever carries the analytics key or the endpoint address.

#include <string_view>

#include "log/diag.hpp"

namespace zarn::sdk::telemetry::log {

inline constexpr std::string_view kTarget = "zarn_sdk::telemetry";
inline constexpr std::string_view kQueueTarget = "zarn_sdk::telemetry::queue";
inline constexpr std::string_view kStoreTarget = "zarn_sdk::telemetry::store";
inline constexpr std::string_view kIdentityTarget = "zarn_sdk::telemetry::identity";
inline constexpr std::string_view kContextTarget = "zarn_sdk::telemetry::context";

inline void debug(std::string_view target, std::string_view text) {
  sdk::log::diag::emit(sdk::log::diag::Level::Debug, target, text);
}
inline void warn(std::string_view target, std::string_view text) {
  sdk::log::diag::emit(sdk::log::diag::Level::Warn, target, text);
}

}  // namespace zarn::sdk::telemetry::log
