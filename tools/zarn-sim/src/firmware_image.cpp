// The image convention of firmware_image.hpp: made, and verified as the device verifies it.
#include "zarn/sim/firmware_image.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace zarn::sim {
namespace {

// Builds and checks test images laid out as four magic bytes, a product byte, three version bytes,
// filler and a SHA-256 digest of all that precedes it. Both functions rely on these offsets, so a
// layout change must be made in both.
constexpr std::array<std::uint8_t, 4> kMagic = {'N', 'R', 'A', 'Z'};
constexpr std::size_t kDigestLen = 32;
constexpr std::uint16_t kDigestMismatch = 2;
constexpr std::uint16_t kWrongProduct = 13;

std::array<std::uint8_t, kDigestLen> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kDigestLen> out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> make_firmware_image(DeviceType product,
                                                                          std::array<std::uint8_t, 3> version,
                                                                          std::size_t size) {
  if (size < kImageOverhead) {
    return std::unexpected("an image takes at least " + std::to_string(kImageOverhead) + " bytes, not " +
                           std::to_string(size));
  }
  std::vector<std::uint8_t> image(kMagic.begin(), kMagic.end());
  image.push_back(static_cast<std::uint8_t>(product));
  image.insert(image.end(), version.begin(), version.end());
  // A small generator seeded by the version, so that images of two versions differ all through.
  std::uint32_t x = 0x9E3779B9u ^ (std::uint32_t{version[0]} << 16 | std::uint32_t{version[1]} << 8 | version[2]);
  // Stops 32 bytes short, so the digest brings the image to exactly `size`.
  while (image.size() < size - kDigestLen) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image.push_back(static_cast<std::uint8_t>(x));
  }
  const auto digest = sha256(image);
  image.insert(image.end(), digest.begin(), digest.end());
  return image;
}

std::expected<ImageInfo, std::uint16_t> verify_firmware_image(std::span<const std::uint8_t> image, DeviceType device) {
  // The length test comes first so that the slices and fixed indexes below stay in range.
  if (image.size() < kImageOverhead || !std::ranges::equal(image.first(kMagic.size()), kMagic)) {
    return std::unexpected(kDigestMismatch);
  }
  const auto body = image.first(image.size() - kDigestLen);
  if (!std::ranges::equal(sha256(body), image.last(kDigestLen))) return std::unexpected(kDigestMismatch);
  ImageInfo info{image[4], {image[5], image[6], image[7]}};
  // Compared after the digest, so a damaged product byte reports 2, not 13.
  if (info.product != static_cast<std::uint8_t>(device)) return std::unexpected(kWrongProduct);
  return info;
}

}  // namespace zarn::sim
