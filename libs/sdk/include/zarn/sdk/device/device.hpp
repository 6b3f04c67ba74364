#pragma once
// The SDK's handle of one connected device: typed and raw GET and SET by path, EXECUTE, the resource and topic
// listings, and the device-family code everything else routes by. Cheap to copy: copies share the client device
// record and the parameter store.
//
//   auto dev = sdk::Device::create(client_device, /*shared=*/true);
//   auto bytes = dev.get_raw("imu_mount.palm.b_palm");   // GETs "imu_mount/palm/b_palm"
//   dev.execute("calibrate");                            // a bool SET true of an action resource
//   auto gear = dev.get_typed<std::uint16_t>("rate.imu_native");   // a device resource, or an SDK parameter
//   dev.set_typed<std::string>("calibration.hand_model_path", "/models/hand.urdf");
//
// Every path a device advertises (its '.' read as '/') is a device resource; any other is an SDK parameter of the
// parameter store, addressed with the path unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/resource_info.hpp"

// Only held and passed on here: the full client headers cost every unit that includes this one.
namespace zarn::client {
class ClientDevice;
struct DeviceInfo;
}  // namespace zarn::client

namespace zarn::sdk {

// Defined in "zarn/sdk/log/param_log.hpp" (which brings the JSON codec): a caller of set_raw_logged with a schema
// value includes it.
template <class T>
std::optional<std::string> format_param_log(std::string_view path, const T& value);
std::optional<std::string> format_param_log(std::string_view path, std::span<const std::uint8_t> bytes);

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

// A hand side as the device reports it.
struct HandSideReport {
  std::optional<Handedness> side;
  std::uint32_t value = 0;
};

class Device {
 public:
  // Never fails: problems with the type code or the parameter store are logged and the fallback used. Starts the
  // device's comm-diag poll when it exposes "comm_diag/hand".
  static Device create(std::shared_ptr<client::ClientDevice> client_device, bool shared);

  const std::string& name() const { return name_; }
  const std::shared_ptr<client::ClientDevice>& client_device() const { return client_; }
  const SdkParamStorePtr& param_store() const { return store_; }
  bool shared() const { return shared_; }
  DeviceType type_code() const { return type_code_; }
  bool is_connected() const;

  // A device resource or an SDK parameter (see the top of this file), with one INFO line per call. T is a type of
  // the conversion table.
  template <class T>
  std::expected<T, SdkError> get_typed(std::string_view path) const;
  template <class T>
  std::expected<void, SdkError> set_typed(std::string_view path, const T& value) const;

  // `path` is a parameter path ('.' or '/' between levels, no leading '/'); PathNotFound carries it as given.
  std::expected<std::vector<std::uint8_t>, SdkError> get_raw(std::string_view path) const;
  std::expected<void, SdkError> set_raw(std::string_view path, std::span<const std::uint8_t> payload) const;
  // set_raw with an INFO line of the outcome, showing the value as the parameter log renders it.
  template <class V>
  std::expected<void, SdkError> set_raw_logged(std::string_view path, std::span<const std::uint8_t> payload,
                                               const V& value) const {
    return set_raw_logged_text(path, payload, format_param_log(path, value));
  }
  // Triggers an action resource (a topic path); AccessDenied (path, "ACTION") when it cannot be executed.
  std::expected<void, SdkError> execute(std::string_view path) const;

  // Real topics (can be subscribed or published, not internal), then the virtual topics the hub offers for the
  // device (those whose dependencies it has).
  std::vector<TopicInfo> list_topics() const;
  // Every real resource, then the device type's virtual rows as the hub lists them (internal rows only when asked
  // for).
  std::vector<ResourceInfo> list_resources(bool include_internal = false) const;
  // The descriptor when the ordinary listing holds the path; Present when only the internal listing does.
  std::expected<ResourceInfo, ResourcePresence> has_resource(std::string_view path) const;
  // The descriptor of the advertised resource of exactly that name (one leading '/' ignored).
  std::optional<ResourceInfo> resource_info(std::string_view name) const;

  // The side the device reports; an unknown side byte is logged and gives none.
  std::expected<HandSideReport, SdkError> hand_side() const;

 private:
  Device(std::string name, std::shared_ptr<client::ClientDevice> client, SdkParamStorePtr store, DeviceType type,
         bool shared)
      : name_(std::move(name)), client_(std::move(client)), store_(std::move(store)), type_code_(type),
        shared_(shared) {}

  std::expected<void, SdkError> set_raw_logged_text(std::string_view path, std::span<const std::uint8_t> payload,
                                                    const std::optional<std::string>& value_text) const;

  std::string name_;
  std::shared_ptr<client::ClientDevice> client_;
  SdkParamStorePtr store_;
  DeviceType type_code_ = kDeviceUndetermined;
  bool shared_ = true;
};

}  // namespace zarn::sdk
