// Stream rate control: which topics' rates may be set on which device type, the request to the device, and
// what the hub records of the outcome (the entry's current rate, the expected sequence step).

#include "subscription_hub/state.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;

struct EntryPoint {
  std::uint8_t device_type;
  std::string_view topic;
  std::string_view root;
};

// The topics whose rate may be set, each with the device stream whose rate the device changes.
constexpr EntryPoint kEntryPoints[] = {
    {1, "emf_poses", "emf_raw_data"},
    {1, "imu_raw/index", "imu_raw/index"},
    {1, "imu_raw/middle", "imu_raw/middle"},
    {1, "imu_raw/palm", "imu_raw/palm"},
    {1, "imu_raw/pinky", "imu_raw/pinky"},
    {1, "imu_raw/ring", "imu_raw/ring"},
    {1, "imu_raw/thumb", "imu_raw/thumb"},
    {1, "tactile", "tactile"},
    {1, "tactile_zones", "tactile_zones"},
    {2, "fingertip/index/data", "fingertip/index/data"},
    {2, "fingertip/middle/data", "fingertip/middle/data"},
    {2, "fingertip/pinky/data", "fingertip/pinky/data"},
    {2, "fingertip/ring/data", "fingertip/ring/data"},
    {2, "fingertip/thumb/data", "fingertip/thumb/data"},
    {2, "imu", "imu"},
    {2, "joint_diagnostics", "realtime_stream"},
    {2, "joint_states", "realtime_stream"},
};

}  // namespace

std::uint16_t rate_decimation_factor(std::uint16_t native_hz, std::uint16_t requested_hz) {
  if (requested_hz == 0 || requested_hz >= native_hz) return 1;
  const std::uint32_t factor = (std::uint32_t{native_hz} + requested_hz / 2) / requested_hz;
  return static_cast<std::uint16_t>(factor < 1 ? 1 : factor);
}

std::optional<std::string_view> rate_control_root_stream(std::uint8_t device_type, std::string_view topic) {
  for (const auto& e : kEntryPoints) {
    if (e.device_type == device_type && e.topic == topic) return e.root;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint16_t>, SdkError> SubscriptionHub::get_stream_rate(std::string_view device,
                                                                                       std::string_view topic) const {
  {
    std::shared_lock lock(st_->devices_mu);
    auto it = st_->devices.find(std::string(device));
    if (it == st_->devices.end()) return std::unexpected(SdkError::device_not_found());
    const auto& dev = it->second;
    if (!dev.real_topics.contains(std::string(topic))) {
      if (st_->find_def(dev.device_type, topic) != nullptr) {
        return std::unexpected(SdkError::unsupported_operation(
            fmt::format("'{}' is a virtual topic; current rate is stored on its real device stream", topic)));
      }
      if (dev.real_resources.contains(std::string(topic))) {
        return std::unexpected(
            SdkError::unsupported_operation(fmt::format("'{}' is not a subscribable real device stream", topic)));
      }
      return std::unexpected(SdkError::path_not_found(std::string(topic)));
    }
  }
  std::shared_lock lock(st_->real_mu);
  auto it = st_->real.find(HubKey(device, topic));
  if (it == st_->real.end()) return std::optional<std::uint16_t>{};
  return it->second.current_rate;
}

std::expected<std::uint16_t, SdkError> SubscriptionHub::set_stream_rate(std::string_view device,
                                                                        std::string_view topic,
                                                                        std::uint16_t requested_hz) {
  if (device == kGlobalDeviceName) {
    return std::unexpected(
        SdkError::unsupported_operation(fmt::format("global topic '{}' does not support rate control", topic)));
  }
  std::uint8_t type = 0;
  HubClientPtr client;
  {
    std::shared_lock lock(st_->devices_mu);
    auto it = st_->devices.find(std::string(device));
    if (it == st_->devices.end()) {
      log::error(kHubTarget, "set_stream_rate: device '{}' not registered", device);
      return std::unexpected(SdkError::internal(fmt::format("Device '{}' not registered", device)));
    }
    type = it->second.device_type;
    client = it->second.device;
  }
  auto root = rate_control_root_stream(type, topic);
  if (!root) {
    return std::unexpected(
        SdkError::unsupported_operation(fmt::format("'{}' is not a rate-control entry point", topic)));
  }
  if (!client) return std::unexpected(SdkError::device_not_found());
  auto caps = client->stream_rate_capabilities();
  if (!caps) return std::unexpected(SdkError(caps.error()));
  if (!*caps) {
    return std::unexpected(
        SdkError::unsupported_operation(fmt::format("device '{}' runs firmware without rate control", device)));
  }
  auto native_of = [&](const std::vector<client::RateCapability>& list) -> std::optional<std::uint16_t> {
    for (const auto& c : list) {
      if (c.path == *root) return c.native_hz;
    }
    return std::nullopt;
  };
  const auto native = native_of(**caps);
  if (!native) {
    return std::unexpected(SdkError::unsupported_operation(
        fmt::format("device '{}' cannot change the rate of '{}'", device, *root)));
  }
  const HubKey key(device, *root);
  {
    std::shared_lock lock(st_->real_mu);
    if (!st_->real.contains(key)) {
      log::debug(kHubTarget, "set_stream_rate: root stream '{}' of '{}' has no active subscription on '{}'", *root,
                 topic, device);
      return std::unexpected(SdkError::stream_closed());
    }
  }
  auto applied = client->request_stream_rate(*root, requested_hz);
  if (!applied) {
    const auto& e = applied.error();
    if (e.kind == client::ClientError::Kind::StreamNotFound) return std::unexpected(SdkError::stream_closed());
    if (e.kind == client::ClientError::Kind::Unsupported) {
      return std::unexpected(SdkError::unsupported_operation(e.text));
    }
    return std::unexpected(SdkError(e));
  }
  {
    std::unique_lock lock(st_->real_mu);
    if (auto it = st_->real.find(key); it != st_->real.end()) {
      it->second.current_rate = requested_hz != 0 ? std::optional<std::uint16_t>(*applied) : std::nullopt;
    }
  }
  // The step follows what the device really does: a device that applied another rate than asked for still
  // numbers its frames at the native rate.
  set_stream_seq_stride(device, *root, rate_decimation_factor(*native, *applied));
  return *applied;
}

}  // namespace zarn::sdk
