#pragma once
// Structured events as plain records: the message, then " key=value" for each field in the order given.
//
//   log_event(Level::Warn, kDispatchTarget, "Subscription recv error", {{"schema_id", "330"}, {"error", text}});
//   // "Subscription recv error schema_id=330 error=Deserialization error: ..."

#include <initializer_list>
#include <string>
#include <string_view>

#include "zarn/runtime/log.hpp"

namespace zarn::recording {

inline constexpr std::string_view kDispatchTarget = "zarn_recording::schema_dispatch";

struct EventField {
  std::string_view key;
  std::string value;
};

void log_event(rt::log::Level level, std::string_view target, std::string_view message,
               std::initializer_list<EventField> fields);

}  // namespace zarn::recording
