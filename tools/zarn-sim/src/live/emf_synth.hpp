#pragma once
// The glove's EMF measurements, made the other way round: from where each receiver coil is to what the
// receiver measures. The transmitter's three coils are dipoles; a receiver at distance r (mm) in direction u
// with orientation R couples to them as C = R^T (3 u u^T - I) / (sqrt(6) r^3), whose Frobenius norm is r^-3.
// The device reports |C| and its sign as amplitudes and phases, scaled and shifted by its channel
// calibration and by the transmitter's feedback, so that a host that undoes those with the calibration it
// reads from the device, and that takes the transmitter frame the way its glove handler does, finds the
// coil poses back.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "live/motion_cycle.hpp"
#include "payload_types.hpp"

namespace zarn::sim::live {

inline constexpr std::size_t kEmfChannels = kFingers;  // one receiver per finger, thumb first

// Where a receiver coil is: millimetres, and its rotation as a row-major 3 x 3 matrix.
struct CoilPose {
  std::array<double, 3> position_mm{};
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
};
inline constexpr std::size_t kEmfFrameValues = 18 * kEmfChannels + 6;

// Near-unit coefficients and small fixed phases, set by the seed.
wire::EmfCalibrationData emf_calibration(std::uint64_t seed);

// One frame's data: per channel nine amplitudes and nine phases (rows receiver coils, columns transmitter
// coils), then the transmitter's three feedback amplitudes and three phases. `coils` are the receiver poses
// in the transmitter frame of the glove side's hand model, millimetres. `seq` varies the small noise.
std::vector<float> emf_raw_frame(const wire::EmfCalibrationData& calibration,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq);

}  // namespace zarn::sim::live
