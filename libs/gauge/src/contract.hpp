#pragma once
// A broken caller contract in gauge is a defect, not a run-time condition: say which and stop.

#include <string_view>

namespace zarn::gauge {

[[noreturn]] void contract_violation(std::string_view message);

}  // namespace zarn::gauge

#define GAUGE_EXPECT(condition, message)                         \
  do {                                                           \
    if (!(condition)) ::zarn::gauge::contract_violation(message); \
  } while (false)
