#pragma once
// The simulated devices' own firmware image convention. What is inside an image is the device's business: hosts
// send the bytes as they are, and no client code may rely on this layout. An image is
//
//   "NRAZ"   the 4 magic bytes
//   product  1 byte, the device type code of the DISCOVER reply (1 ZG1, 2 ZH2, 3 ZH1)
//   version  3 bytes, major, minor, patch
//   payload  any number of bytes
//   digest   32 bytes, the SHA-256 of everything before it
//
// A device verifies the image it received before it boots it: a wrong magic, a short image or a digest that does
// not match fail with upgrade error 2, a product that is not the device's own with error 13.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

inline constexpr std::size_t kImageOverhead = 4 + 1 + 3 + 32;  // the smallest image: no payload

// An image of `size` bytes in all (at least kImageOverhead) for that product and version; its payload depends on
// the version and the size only.
std::expected<std::vector<std::uint8_t>, std::string> make_firmware_image(DeviceType product,
                                                                          std::array<std::uint8_t, 3> version,
                                                                          std::size_t size);

struct ImageInfo {
  std::uint8_t product = 0;
  std::array<std::uint8_t, 3> version{};
};

// The device's verification: the image's product and version, or the upgrade error code it fails with (2 or 13).
std::expected<ImageInfo, std::uint16_t> verify_firmware_image(std::span<const std::uint8_t> image, DeviceType device);

}  // namespace zarn::sim
