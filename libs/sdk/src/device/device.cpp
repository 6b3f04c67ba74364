#include "zarn/sdk/device/device.hpp"

#include <algorithm>
#include <variant>

#include "device/raw_access.hpp"
#include "zarn/client/capability/lookup.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/path_rules.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kTarget = "zarn_sdk::device";

bool is_custom(const client::ClientDevice& d) { return std::holds_alternative<client::CustomBackend>(d.backend()); }

std::string dots_to_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

// A client PathNotFound names the path as the caller wrote it; other errors convert as they are.
SdkError from_client(const client::ClientError& e, std::string_view caller_path) {
  if (e.kind == client::ClientError::Kind::PathNotFound) return SdkError::path_not_found(std::string(caller_path));
  return SdkError(e);
}

ResourceInfo descriptor_of(const client::ResourceEntry& e) {
  return ResourceInfo{e.path, e.schema_id, e.can_get(), e.can_set(), e.can_sub(), e.can_pub(), e.can_exec(), e.format};
}

std::string_view without_slash(std::string_view s) { return s.starts_with('/') ? s.substr(1) : s; }

}  // namespace

DeviceType device_type_code(const std::optional<client::DeviceInfo>& info, bool custom_backend) {
  if (info) return static_cast<DeviceType>(info->device_type & 0xFF);
  return custom_backend ? kDeviceZh1 : kDeviceUndetermined;
}

DeviceType device_type_code(const client::ClientDevice& device) {
  return device_type_code(device.device_info(), is_custom(device));
}

std::string handedness_from_serial(std::string_view serial) {
  if (serial.size() < 4) return {};
  if (serial[3] == 'J') return "left";
  if (serial[3] == 'K') return "right";
  return {};
}

Device Device::create(std::shared_ptr<client::ClientDevice> client_device, bool shared) {
  std::string name = client_device->serial_number();
  const auto& info = client_device->device_info();
  if (info && info->device_type > 0xFF) {
    rt::log::warn(kTarget, "Device type value exceeds supported range; virtual resource routing may be limited.");
  } else if (!info && !is_custom(*client_device)) {
    rt::log::warn(kTarget,
                  "Device info unavailable; using default device class. Virtual resources may not be available.");
  }
  const DeviceType type = device_type_code(*client_device);
  Device device(std::move(name), std::move(client_device), type, shared);
  auto store = param_store_load_for_current_user(device.name(), type);
  register_device_with_hub(device, store ? *store : param_store_new_userless(device.name(), type));
  return device;
}

std::expected<std::vector<std::uint8_t>, SdkError> Device::get_raw(std::string_view path) const {
  if (auto ok = validate_param_path(path); !ok) return std::unexpected(ok.error());
  auto r = detail::client_get(*client_, dots_to_slashes(path));
  if (!r) return std::unexpected(from_client(r.error(), path));
  return std::move(*r);
}

std::expected<void, SdkError> Device::set_raw(std::string_view path, std::span<const std::uint8_t> payload) const {
  if (auto ok = validate_param_path(path); !ok) return std::unexpected(ok.error());
  auto r = detail::client_set(*client_, dots_to_slashes(path), payload);
  if (!r) return std::unexpected(from_client(r.error(), path));
  return {};
}

std::expected<void, SdkError> Device::execute(std::string_view path) const {
  rt::log::info(kTarget, "[{}] EXECUTE {}", client_->alias(), path);
  if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
  auto entry = client_->with_capability(
      [&](const client::DeviceCapability& t) { return client::find_entry(t, "/" + std::string(path)); });
  if (!entry) return std::unexpected(SdkError::path_not_found(std::string(path)));
  if (!entry->can_exec()) return std::unexpected(SdkError::access_denied(std::string(path), "ACTION"));
  static constexpr std::uint8_t kTrue[] = {1};  // a postcard bool
  auto r = detail::client_set(*client_, path, kTrue);
  if (!r) return std::unexpected(from_client(r.error(), path));
  return {};
}

std::vector<TopicInfo> Device::list_topics() const {
  std::vector<TopicInfo> out;
  for (const auto& e : client_->capability().resources) {
    if ((e.can_sub() || e.can_pub()) && e.internal == 0) {
      out.push_back(TopicInfo{e.path, e.schema_id, e.can_sub(), e.can_pub(), false, e.format});
    }
  }
  return out;
}

std::vector<ResourceInfo> Device::list_resources(bool include_internal) const {
  std::vector<ResourceInfo> out;
  for (const auto& e : client_->capability().resources) out.push_back(descriptor_of(e));
  for (const auto& row : virtual_resources_for_device_type(type_code_)) {
    if (row.internal && !include_internal) continue;
    out.push_back(virtual_resource_descriptor(row));
  }
  return out;
}

std::expected<ResourceInfo, ResourcePresence> Device::has_resource(std::string_view path) const {
  const std::string wanted = dots_to_slashes(without_slash(path));
  for (auto& r : list_resources(false)) {
    if (without_slash(r.name) == wanted) return r;
  }
  for (const auto& r : list_resources(true)) {
    if (without_slash(r.name) == wanted) return std::unexpected(ResourcePresence::Present);
  }
  return std::unexpected(ResourcePresence::Absent);
}

}  // namespace zarn::sdk
