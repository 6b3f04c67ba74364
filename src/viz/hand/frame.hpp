#pragma once
// One render tick of the ZH2 hand viewer: writes only what changed since the last call (joint transforms
// for a new joint stamp, the arrows of each fingertip whose reading is new, the hand-level resultants with
// the chart's magnitudes), all stamped on "sensor_time".
//
//   log_hand_frame(viewer, {model, decoders, readings, sensor_stamp_us, has_joints, joint_stamp});

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/model/hand.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "viz/hand/viewer.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

using FingertipReadings = std::array<std::optional<FingertipReading>, 5>;

struct HandFrameInput {
  const HandVizModel& model;  // the newest joint positions applied
  const FingertipDecoders& decoders;
  const FingertipReadings& readings;
  std::uint64_t sensor_stamp_us = 0;
  bool has_joints = false;
  std::uint64_t joint_stamp = 0;
};

// seconds x 10^9 + nanoseconds on a duration timeline, saturating at 2^63 - 1 ns; an empty name is refused.
std::expected<void, Error> set_timeline_duration(velna::RecordingStream& stream, std::string_view timeline, std::uint64_t seconds,
                                                 std::uint32_t nanos);

// Elapsed microseconds as the timeline's nanoseconds: x 1000 saturating, 9,223,372,036,854,775,000 for a
// value past the signed range, then through f64 seconds back to whole seconds and nanoseconds (ties to even).
std::pair<std::uint64_t, std::uint32_t> sensor_duration(std::uint64_t elapsed_us);

std::expected<void, Error> log_hand_frame(HandViewer& viewer, const HandFrameInput& input);

// Always five arrows, finger order; magnitudes NaN for a finger without a usable reading.
std::expected<void, Error> log_resultant_arrows(velna::RecordingStream& stream, const VizConfig& config, const HandVizModel& model,
                                                const FingertipDecoders& decoders, const FingertipReadings& readings,
                                                bool with_magnitudes);

}  // namespace zarn::cli::viz
