#pragma once
// kf_imu/<finger> and kf_imu/palm: the raw IMU streams step the device's finger filters and are forwarded unchanged,
// so that whoever consumes them keeps the filters running. The factories are declared in factories.hpp.

#include <string_view>

namespace zarn::sdk::glove {

inline constexpr std::string_view kKfImuTarget = "zarn_sdk::devices::zarn_glove::handlers::kf_imu";

// Five of every eight raw samples reach the filters: the 800 Hz raw streams become the filters' 500 Hz step.
struct KfDecimation {
  double accumulator = 0;

  // Counts one message; true when it is to step the filters.
  bool count() {
    accumulator += 0.625;
    if (accumulator < 1.0) return false;
    accumulator -= 1.0;
    return true;
  }
};

}  // namespace zarn::sdk::glove
