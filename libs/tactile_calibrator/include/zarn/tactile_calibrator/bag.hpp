#pragma once
// A tactile bag: one guided pose of a tactile calibration, as aligned frames of 20 joint angles and
// 744 pressure values. Training validates and reads these records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::tactile_calibrator {

inline constexpr std::string_view kBagSchema = "zarnhand_nc";

struct TactileBag {
  std::string schema{kBagSchema};
  std::string pose;
  std::string hand_side;
  std::string recorded_at;  // UTC, 2026-03-05T07:08:09Z
  std::uint32_t frames = 0;
  std::uint16_t rows = kTactileRows;
  std::uint16_t cols = kTactileCols;
  std::vector<double> t;        // seconds since the bag's first frame, strictly increasing
  std::vector<double> qpos;     // kJointCount per frame, frame-major
  std::vector<float> pressure;  // kTactilePixels per frame, frame-major; NaN = no reading
};

// The first failing invariant, as InvalidBag.
Result<void> validate_tactile_bag(const TactileBag& bag);

// Text between double quotes with quotes, backslashes and control characters escaped and bytes that
// are not UTF-8 written as \xNN: how paths and names appear inside messages.
std::string quoted_for_message(std::string_view text);

}  // namespace zarn::tactile_calibrator
