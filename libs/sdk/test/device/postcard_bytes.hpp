#pragma once
// A value's postcard bytes, as the device tests give resource values to the simulator and compare them.

#include <cstdint>
#include <vector>

#include "zarn/core/postcard.hpp"

namespace zarn::sdk::test {

template <class T>
std::vector<std::uint8_t> postcard(const T& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

}  // namespace zarn::sdk::test
