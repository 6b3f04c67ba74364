#pragma once
// How far apart in device time two of the glove's streams may be when a frame of one is taken with the other's
// state (a tactile frame with a pose, an EMF frame with the finger filters' IMU): further apart, the frame has no
// partner and is dropped.

#include <cstdint>

namespace zarn::sdk::glove {

inline constexpr std::uint64_t kPairingToleranceUs = 50'000;

}  // namespace zarn::sdk::glove
