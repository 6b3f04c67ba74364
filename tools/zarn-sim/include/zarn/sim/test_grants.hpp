#pragma once
// What a simulated device in a test grants in HELLO, for every test helper that starts one.

#include <cstdint>

namespace zarn::sim::test {

// A session that a loaded machine keeps: the host's threads may stall for a few hundred milliseconds under
// busy streams or other work, and a 100 ms grant ends the session after four periods of quiet.
inline constexpr std::uint16_t kSteadyGrantMs = 1000;

// For a test that waits for a silenced device to be found lost: its session ends 400 ms after the device falls
// quiet.
inline constexpr std::uint16_t kShortGrantMs = 100;

}  // namespace zarn::sim::test
