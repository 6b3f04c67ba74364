#pragma once
// Tells the thumb-opposition check when the finger under test has been approached for ten seconds without the
// controller moving on, so the check can skip it instead of pressing against a finger that never arrives. A pure
// function of its inputs: the caller passes the monotonic clock's reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarn::doctor::opposition {

// The controller codes that arm the watch: phase 4 is the opposing state, status 1 its approach stage.
inline constexpr std::uint8_t kStallWatchPhase = 4;
inline constexpr std::uint8_t kStallWatchStatus = 1;
inline constexpr std::chrono::seconds kStallTimeout{10};

struct StalledFingerDetector {
  bool watching = false;
  std::size_t finger = 0;  // 1 index ... 4 little; the thumb is never watched
  std::optional<std::chrono::steady_clock::time_point> since;  // empty at the start and after a report
};

// The finger found stalled by this call, once per watch; empty otherwise. Any call outside an engaged approach on
// fingers 1..4 resets the detector; another finger restarts the watch. `limit` is whole seconds (tests shorten it).
std::optional<std::size_t> update_stalled_finger(StalledFingerDetector& detector, std::uint8_t phase,
                                                 std::uint8_t status, bool engaged, std::size_t finger,
                                                 std::chrono::steady_clock::time_point now,
                                                 std::chrono::seconds limit = kStallTimeout);

}  // namespace zarn::doctor::opposition
