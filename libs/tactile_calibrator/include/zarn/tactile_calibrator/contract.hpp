#pragma once
// The contract every contact model is sized by, and the network's fixed shape.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn::tactile_calibrator {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
inline constexpr std::size_t kTactilePixels = kTactileRows * kTactileCols;  // 744, row-major
inline constexpr std::size_t kJointCount = 20;
inline constexpr std::size_t kStateDim = 2 * kJointCount;  // 20 positions, then 20 velocities
inline constexpr std::size_t kHiddenDim = 256;
inline constexpr float kSigmaMin = 0.1F;

struct ContactContract {
  std::uint64_t tactile_pixels = kTactilePixels;
  std::uint64_t state_dim = kStateDim;

  friend bool operator==(const ContactContract&, const ContactContract&) = default;
};

using Bytes = std::vector<std::uint8_t>;

}  // namespace zarn::tactile_calibrator
