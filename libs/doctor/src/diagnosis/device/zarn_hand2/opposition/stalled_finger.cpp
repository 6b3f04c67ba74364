#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/stalled_finger.hpp"

namespace zarn::doctor::opposition {

std::optional<std::size_t> update_stalled_finger(StalledFingerDetector& detector, std::uint8_t phase,
                                                 std::uint8_t status, bool engaged, std::size_t finger,
                                                 std::chrono::steady_clock::time_point now, std::chrono::seconds limit) {
  if (phase != kStallWatchPhase || status != kStallWatchStatus || !engaged || finger < 1 || finger > 4) {
    detector = {};
    return std::nullopt;
  }
  if (detector.watching && detector.finger == finger) {
    if (!detector.since) return std::nullopt;  // already reported: silent until reset or another finger
    // Whole seconds, truncated; a clock reading before the watch began counts as none elapsed.
    const auto elapsed = now > *detector.since
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - *detector.since)
                             : std::chrono::seconds{0};
    if (elapsed < limit) return std::nullopt;
    detector.since.reset();
    return finger;
  }
  detector = {true, finger, now};
  return std::nullopt;
}

}  // namespace zarn::doctor::opposition
