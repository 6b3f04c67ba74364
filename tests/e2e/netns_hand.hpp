#pragma once
// What the tests of a hand in a network namespace share: the devices' addresses and a firmware image of the hand's.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn/sim/firmware_image.hpp"

namespace zarn::e2e {

// The addresses tests/netns/with-devices.sh gave its devices (ZARN_NETNS_DEVICE_IPS), in device order; none anywhere
// else.
inline std::vector<std::string> netns_device_ips() {
  const char* text = std::getenv("ZARN_NETNS_DEVICE_IPS");
  std::istringstream in(text != nullptr ? text : "");
  std::vector<std::string> ips;
  for (std::string w; in >> w;) ips.push_back(w);
  return ips;
}

// A ZH2 image of this version that the simulator takes, written to dir/fw.bin; its path.
inline std::string write_zh2_image(const std::filesystem::path& dir, std::array<std::uint8_t, 3> version) {
  const auto image = sim::make_firmware_image(sim::DeviceType::Zh2, version, 2801).value();
  const auto path = dir / "fw.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path.string();
}

}  // namespace zarn::e2e
