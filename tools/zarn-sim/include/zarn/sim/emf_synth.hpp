#pragma once
// The glove's EMF measurements, made the other way round: from where each receiver coil is to what the
// receiver measures, so that tests can build frames from coil poses of their choice. The transmitter's three
// coils are dipoles; a receiver at distance r (mm) in direction u with orientation R couples to them as
// C = R^T (3 u u^T - I) / (sqrt(6) r^3), whose Frobenius norm is r^-3. The device reports |C| and its sign as
// amplitudes and phases, shifted by the transmitter's feedback and scaled and shifted by its calibration:
//   legacy   per-coil gains and fixed phases (`emf_calib_data`);
//   spatial  (model 1 of `emf_spatial_calib_data`) correction matrices R and T applied as R·S·Tᵀ and spatial
//            phases, with the receiver's third coil reported with the sign that makes det(S) > 0, which the
//            host turns back. The coupling that comes back has that third row negated, which leaves the coil
//            pose it solves to unchanged.
// A host that undoes this with the calibration it reads from the device, and that takes the transmitter frame
// the way its glove handler does, finds the coil poses back.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/sim/glove_truth.hpp"

// Declared only: most units that reach this header through the simulator never touch the calibration records,
// and their schema header is costly to parse.
namespace zarn::core::schemas {
struct EmfCalibrationData;
struct EmfSpatialCalibrationData;
}  // namespace zarn::core::schemas

namespace zarn::sim {

inline constexpr std::size_t kEmfChannels = 5;  // one receiver per finger, thumb first
inline constexpr std::size_t kEmfFrameValues = 18 * kEmfChannels + 6;

// Where a receiver coil is, in the transmitter frame of the glove side's hand model: millimetres, and its
// rotation as a row-major 3 x 3 matrix.
struct CoilPose {
  std::array<double, 3> position_mm{};
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The coils of a glove's truth (glove_truth.hpp) as the synthesis takes them.
std::array<CoilPose, 5> coil_poses(const GloveTruth& truth);

// Which spatial calibration the device holds: none (the resource is not offered), model 1 (used for the
// frames), model 2 (a model hosts do not support; frames stay on the legacy path) or an empty one.
enum class EmfSpatialModel : std::uint8_t { None, Model1, Model2, Empty };
// How the device damages its EMF frames: not at all, cut to 50 values, NaN in channel 1, or zero transmitter
// feedback.
enum class EmfDegrade : std::uint8_t { None, Cut50, NanChannel, ZeroFeedback };

// "model1", "model2", "empty"; "none", "cut50", "nan-channel", "zero-feedback".
std::optional<EmfSpatialModel> parse_emf_spatial(std::string_view text);
std::optional<EmfDegrade> parse_emf_degrade(std::string_view text);

// Receiver coefficients of about 1e-7 (the amplitudes' scale, see emf_synth.cpp), near-unit transmitter ones and small
// fixed phases, set by the seed.
core::schemas::EmfCalibrationData emf_calibration(std::uint64_t seed);
// Model 1: near-identity correction matrices, small spatial phases and centre offsets of a few millimetres,
// set by the seed; model 2 the same under model id 2; empty: model id 0 and no channels; none for None.
std::optional<core::schemas::EmfSpatialCalibrationData> emf_spatial_calibration(EmfSpatialModel model,
                                                                               std::uint64_t seed);

// One frame's data: per channel nine amplitudes and nine phases (rows receiver coils, columns transmitter
// coils), then the transmitter's three feedback amplitudes and three phases. With a model-1 `spatial` the
// frame is made for the spatial path, else for the legacy one. `seq` varies the small noise.
std::vector<float> emf_raw_frame(const core::schemas::EmfCalibrationData& calibration,
                                 const core::schemas::EmfSpatialCalibrationData* spatial,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq);

// The same frame with the receivers marked in `lost` reading noise in place of their coupling, as a receiver
// whose signal is gone: a fresh random orientation each frame and singular values in the ratio 2 : 1 : 0.3 at
// the coupling's own strength, which the host rates at a confidence of about 0.2.
std::vector<float> emf_raw_frame(const core::schemas::EmfCalibrationData& calibration,
                                 const core::schemas::EmfSpatialCalibrationData* spatial,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq, std::span<const bool, kEmfChannels> lost);

// A finger's EMF receiver lost for a while: "thumb" ... "pinky" or 0 to 4, and the seconds ("index:1.5").
struct EmfDropout {
  std::size_t finger = 0;
  double seconds = 0;
};
std::optional<std::size_t> parse_emf_finger(std::string_view text);
std::optional<EmfDropout> parse_emf_dropout(std::string_view text);

// The damage applied to a frame's data.
void degrade_emf_frame(std::vector<float>& data, EmfDegrade how);

}  // namespace zarn::sim
