#pragma once
// Tactile bags built from plain values for the tests of the bag files and of the dataset check.

#include <cmath>
#include <cstdint>
#include <string>

#include "zarn/tactile_calibrator/bag.hpp"

namespace zarn::sdk::glove::test {

namespace tc = tactile_calibrator;

// `frames` frames 10 ms apart, joints that move and a pressure that changes with the frame and the taxel.
inline tc::TactileBag synthetic_bag(std::uint32_t frames, std::string pose = "flat") {
  tc::TactileBag b;
  b.pose = std::move(pose);
  b.hand_side = "left";
  b.recorded_at = "2026-03-05T07:08:09Z";
  b.frames = frames;
  for (std::uint32_t f = 0; f < frames; ++f) {
    b.t.push_back(0.01 * f);
    for (std::size_t j = 0; j < tc::kJointCount; ++j) b.qpos.push_back(0.01 * f + 0.001 * j);
    for (std::size_t k = 0; k < tc::kTactilePixels; ++k) b.pressure.push_back(static_cast<float>(f + k % 7));
  }
  return b;
}

}  // namespace zarn::sdk::glove::test
