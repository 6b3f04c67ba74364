// The device's hardware version and hand side, read once per table.

#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr std::string_view kHardwareIdentityTarget = "zarn_client::manager";

// The resource's bytes when the device has it (nothing when it has not); fewer than `min_len` bytes is a
// decode failure.
std::expected<std::optional<std::vector<std::uint8_t>>, ClientError> read_optional(const ClientDevice& device,
                                                                                   std::string_view path,
                                                                                   std::size_t min_len) {
  // The table lookup comes first, so a device without the resource gives an empty success and no
  // read is attempted. Once the row is there, a failed read is an error.
  if (!find_resource(device, path)) return std::nullopt;
  auto bytes = get_raw(device, path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < min_len) return std::unexpected(ClientError(ProtocolError::deserialize_error()));
  return std::move(*bytes);
}

}  // namespace

// Returns the cached value, or reads both resources in turn. The first error returns before the
// cache is written, so a later call starts again with both reads.
std::expected<HardwareCapability, ClientError> hardware_capability(ClientDevice& device) {
  auto cached = device.with_capability([](const DeviceCapability& table) { return table.hardware_capability; });
  if (cached) return *cached;

  HardwareCapability found;
  auto version = read_optional(device, "hw_version", 3);
  if (!version) return std::unexpected(version.error());
  // A resource the device lacks leaves its field untouched. Bytes past the third are ignored: 1,
  // 2, 3, 9 is stored as {1, 2, 3}.
  if (*version) found.hw_version = std::array<std::uint8_t, 3>{(**version)[0], (**version)[1], (**version)[2]};
  auto side = read_optional(device, "handedness", 1);
  if (!side) return std::unexpected(side.error());
  if (*side) found.handedness = (**side)[0];

  // Stored even when both resources are absent, so later calls return this result without looking
  // for them again.
  device.update_capability([&found](DeviceCapability& table) { table.hardware_capability = found; });
  return found;
}

void prefetch_hardware_capability(ClientDevice& device) {
  if (auto r = hardware_capability(device); !r) {
    rt::log::debug(kHardwareIdentityTarget, "hardware capability unavailable at connect, will retry on first use: {}",
                   r.error().to_string());
  }
}

}  // namespace zarn::client
