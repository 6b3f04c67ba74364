#pragma once
// The SDK's handle of one connected device: raw GET, SET and EXECUTE by path, the resource and topic listings,
// and the device-family code everything else routes by. Cheap to copy: copies share the client device record.
//
//   auto dev = sdk::Device::create(client_device, /*shared=*/true);
//   auto bytes = dev.get_raw("imu_mount.palm.b_palm");   // GETs "imu_mount/palm/b_palm"
//   dev.execute("calibrate");                            // a bool SET true of an action resource

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/resource_info.hpp"

namespace zarn::sdk {

// The device-family code: 0 undetermined, 1 glove, 2 hand ZH2, 3 hand ZH1.
using DeviceType = std::uint8_t;
inline constexpr DeviceType kDeviceUndetermined = 0;
inline constexpr DeviceType kDeviceGlove = 1;
inline constexpr DeviceType kDeviceZh2 = 2;
inline constexpr DeviceType kDeviceZh1 = 3;

// The code of a device: the low byte of its reported type value; without device information 3 for a custom
// backend (the native ZH1 path), else 0.
DeviceType device_type_code(const std::optional<client::DeviceInfo>& info, bool custom_backend);
DeviceType device_type_code(const client::ClientDevice& device);

// "left" for a fourth character 'J', "right" for 'K', else empty.
std::string handedness_from_serial(std::string_view serial);

// What the listing with internal resources says about a path.
enum class ResourcePresence : std::uint8_t { Absent, Present };

class Device {
 public:
  // Never fails: problems with the type code are logged and the fallback used.
  static Device create(std::shared_ptr<client::ClientDevice> client_device, bool shared);

  const std::string& name() const { return name_; }
  const std::shared_ptr<client::ClientDevice>& client_device() const { return client_; }
  bool shared() const { return shared_; }
  DeviceType type_code() const { return type_code_; }

  // `path` is a parameter path ('.' or '/' between levels, no leading '/'); PathNotFound carries it as given.
  std::expected<std::vector<std::uint8_t>, SdkError> get_raw(std::string_view path) const;
  std::expected<void, SdkError> set_raw(std::string_view path, std::span<const std::uint8_t> payload) const;
  // Triggers an action resource (a topic path); AccessDenied (path, "ACTION") when it cannot be executed.
  std::expected<void, SdkError> execute(std::string_view path) const;

  // Real topics (can be subscribed or published, not internal).
  std::vector<TopicInfo> list_topics() const;
  // Every real resource, then the device type's virtual rows (internal rows only when asked for).
  std::vector<ResourceInfo> list_resources(bool include_internal = false) const;
  // The descriptor when the ordinary listing holds the path; Present when only the internal listing does.
  std::expected<ResourceInfo, ResourcePresence> has_resource(std::string_view path) const;

 private:
  Device(std::string name, std::shared_ptr<client::ClientDevice> client, DeviceType type, bool shared)
      : name_(std::move(name)), client_(std::move(client)), type_code_(type), shared_(shared) {}

  std::string name_;
  std::shared_ptr<client::ClientDevice> client_;
  DeviceType type_code_ = kDeviceUndetermined;
  bool shared_ = true;
};

}  // namespace zarn::sdk
