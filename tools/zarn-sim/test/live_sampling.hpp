#pragma once
// Samples of the live data taken from the model directly, over the device's own time: the motion depends on
// the device's clock alone, so a test of how things move need not wait for them.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "host.hpp"

namespace zarn::sim::test {

// The samples of a topic over `seconds` of the device's time at `hz`.
inline std::vector<Bytes> sweep(const DeviceModel& model, std::string_view path, double seconds, double hz) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < seconds * hz; ++i) {
    const double t = 1.0 + i / hz;
    auto sample = model.sample(path, {static_cast<std::uint64_t>(t * 1e6), t}, i);
    EXPECT_TRUE(sample.has_value()) << path;
    if (sample) out.push_back(std::move(*sample));
  }
  return out;
}

inline DeviceModel model_of(DeviceType type, Handedness hand = Handedness::Right) {
  Identity id;
  id.type = type;
  id.hand = hand;
  return DeviceModel(id);
}

}  // namespace zarn::sim::test
