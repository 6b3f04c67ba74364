#pragma once
// kf_imu/<finger> and kf_imu/palm: the raw IMU streams step the device's finger filters and are forwarded unchanged,
// so that whoever consumes them keeps the filters running. The factories are declared in factories.hpp.

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace zarn::sdk::glove {

inline constexpr std::string_view kKfImuTarget = "zarn_sdk::devices::zarn_glove::handlers::kf_imu";

// Five of every eight raw samples reach the filters: the 800 Hz raw streams become the filters' 500 Hz step.
struct KfDecimation {
  // The raw streams' sample period; a gap in device time up to kMaxGapUs counts the samples that never arrived
  // (a slow host's, a lossy link's, a device that passed over samples it sent too late), so that the filters step
  // for the whole of the device time however few of its samples arrived. A longer gap is a stall of the stream.
  static constexpr std::uint64_t kRawPeriodUs = 1'250;
  static constexpr std::uint64_t kMaxGapUs = 500'000;

  double accumulator = 0;
  std::uint64_t last_us = 0;

  // Counts one message; true when it is to step the filters.
  bool count() {
    accumulator += 0.625;
    if (accumulator < 1.0) return false;
    accumulator -= 1.0;
    return true;
  }

  // Counts a message of device time `us` with the samples missing before it; the filter steps it is due.
  std::uint32_t count_at(std::uint64_t us) {
    std::uint64_t samples = 1;
    if (last_us != 0 && us > last_us && us - last_us <= kMaxGapUs) {
      samples = std::max<std::uint64_t>(1, (us - last_us + kRawPeriodUs / 2) / kRawPeriodUs);
    }
    if (us > last_us) last_us = us;
    std::uint32_t steps = 0;
    for (std::uint64_t i = 0; i < samples; ++i) steps += count();
    return steps;
  }
};

}  // namespace zarn::sdk::glove
