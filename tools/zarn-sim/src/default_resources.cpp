#include <string>

#include "zarn/core/postcard.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {
namespace {

// Schema ids of the values below.
constexpr std::uint16_t kU8 = 1;
constexpr std::uint16_t kU16 = 2;
constexpr std::uint16_t kString = 12;
constexpr std::uint16_t kHwVersion = 283;

template <class T>
std::vector<std::uint8_t> postcard(const T& value) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(value, out);
  return out;
}

std::string version_text(const std::array<std::uint8_t, 3>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<Resource> default_resources(const Identity& identity) {
  const std::string sn = identity.sn.empty() ? default_serial(identity.type, identity.hand) : identity.sn;
  return {
      {"handedness", 1, kDeviceNode, kU8, Encoding::Postcard, Access::ReadOnly,
       postcard(static_cast<std::uint8_t>(identity.hand))},
      {"hw_version", 2, kDeviceNode, kHwVersion, Encoding::Postcard, Access::ReadOnly,
       {identity.hardware.begin(), identity.hardware.end()}},
      {"firmware_version", 3, kDeviceNode, kString, Encoding::Postcard, Access::ReadOnly,
       postcard(version_text(identity.firmware))},
      {"product_sn", 4, kDeviceNode, kString, Encoding::Postcard, Access::ReadOnly, postcard(sn)},
      // A resource id above 127 takes a two-byte varint in a GET request.
      {"sim/counter", 300, kDeviceNode, kU16, Encoding::Postcard, Access::ReadWrite,
       postcard(std::uint16_t{0})},
      {"sim/note", 301, kDeviceNode, kString, Encoding::Json, Access::ReadWrite, text_bytes("\"hello\"")},
  };
}

}  // namespace zarn::sim
