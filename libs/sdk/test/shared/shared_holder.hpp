#pragma once
// The holder program (holder_main.cpp): another process that holds a simulated ZH2 and shares it.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "../../../client/test/zenoh/child_process.hpp"
#include "../../../client/test/zenoh/session_fixture.hpp"

namespace zarn::sdk::test {

// Started with this test's rendezvous directory, which it inherits.
inline std::vector<std::string> holder_argv() {
  (void)client::zenoh::testing::kRuntimeDir;
  return {ZARN_SHARED_HOLDER};
}

// The serial number of the device it shares once its bridge runs, or what it said instead.
inline std::expected<std::string, std::string> holder_ready(client::zenoh::testing::ChildProcess& holder) {
  auto ready = holder.said("ready ", std::chrono::seconds(20));
  if (!ready || !ready->starts_with("ready ")) return std::unexpected(ready.value_or("(nothing)"));
  return ready->substr(6);
}

}  // namespace zarn::sdk::test
