/*
 * Builds Device objects over client records and carries out their raw GET, SET, execute and
 * listing calls. A raw access validates the caller's path, converts it to the slash form, runs it
 * through the backend helpers and reports a missing path under the name the caller used. Listings
 * join the rows of the client's capability table with the virtual ones of the subscription hub,
 * with which create registers the device. Creation also picks a parameter store and starts the
 * comm-diag poll, so a Device comes with background work attached.
 */
#include "zarn/sdk/device/device.hpp"

#include <algorithm>
#include <variant>

#include "device/raw_access.hpp"
#include "devices/zarn_hand_2/hand_resources.hpp"
#include "zarn/client/capability/lookup.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/param_paths.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/path_rules.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kSdkDeviceTarget = "zarn_sdk::device";

bool is_custom(const client::ClientDevice& d) { return std::holds_alternative<client::CustomBackend>(d.backend()); }

// Removes one leading slash at most, so names with and without it compare equal.
std::string_view without_slash(std::string_view s) { return s.starts_with('/') ? s.substr(1) : s; }

// The store of the current SDK user; an empty one when its file cannot be read; one bound to no user (whose
// flushes fail until a user switch) when not even the current user is known.
SdkParamStorePtr load_store(const std::string& serial, DeviceType type) {
  auto loaded = param_store_load_for_current_user(serial, type);
  if (loaded) return std::move(*loaded);
  rt::log::warn(kSdkDeviceTarget, "Failed to load SdkParamStore for {}: {}, using empty store for current user", serial,
                loaded.error().to_string());
  auto empty = param_store_empty_for_current_user(serial, type);
  if (empty) return std::move(*empty);
  rt::log::error(kSdkDeviceTarget,
                 "Failed to resolve current SDK user for {}: {}. Param persistence is disabled until user switch "
                 "succeeds.",
                 serial, empty.error().to_string());
  return param_store_new_userless(serial, type);
}

}  // namespace

DeviceType device_type_code(const std::optional<client::DeviceInfo>& info, bool custom_backend) {
  // Device info wins over the backend kind. The low byte alone is kept, so 0x0102 becomes 0x02;
  // Device::create logs a warning for such values.
  if (info) return static_cast<DeviceType>(info->device_type & 0xFF);
  return custom_backend ? kDeviceZh1 : kDeviceUndetermined;
}

DeviceType device_type_code(const client::ClientDevice& device) {
  return device_type_code(device.device_info(), is_custom(device));
}

// The fourth character decides: "ABCJ01" gives "left" and "ABCK01" gives "right". Anything else,
// including a serial shorter than four characters, gives an empty string.
std::string handedness_from_serial(std::string_view serial) {
  if (serial.size() < 4) return {};
  if (serial[3] == 'J') return "left";
  if (serial[3] == 'K') return "right";
  return {};
}

// The client record must not be null, as it is dereferenced at once. A store that cannot be loaded
// does not fail the call, because load_store always returns some store.
Device Device::create(std::shared_ptr<client::ClientDevice> client_device, bool shared) {
  std::string name = client_device->serial_number();
  const auto& info = client_device->device_info();
  if (info && info->device_type > 0xFF) {
    rt::log::warn(kSdkDeviceTarget, "Device type value exceeds supported range; virtual resource routing may be limited.");
  } else if (!info && !is_custom(*client_device)) {
    rt::log::warn(kSdkDeviceTarget,
                  "Device info unavailable; using default device class. Virtual resources may not be available.");
  }
  const DeviceType type = device_type_code(*client_device);
  auto store = load_store(name, type);
  // Name, type and store are worked out earlier because the record is moved from here; later steps
  // must reach it through device.client_device().
  Device device(std::move(name), std::move(client_device), std::move(store), type, shared);
  register_device_with_hub(device, device.param_store());
  start_comm_diag_poll(device.client_device());
  return device;
}

bool Device::is_connected() const { return client::DeviceManager::is_connected(*client_); }

std::expected<std::vector<std::uint8_t>, SdkError> Device::get_raw(std::string_view path) const {
  if (auto ok = validate_param_path(path); !ok) return std::unexpected(ok.error());
  device_warn_deprecated_param(name_, path);
  // The backend sees the slash form, while the error below is given the path as the caller wrote
  // it.
  auto r = detail::client_get(*client_, param_path_to_resource_name(path));
  if (!r) return std::unexpected(detail::sdk_error_from_client(r.error(), path));
  return std::move(*r);
}

std::expected<void, SdkError> Device::set_raw(std::string_view path, std::span<const std::uint8_t> payload) const {
  if (auto ok = validate_param_path(path); !ok) return std::unexpected(ok.error());
  device_warn_deprecated_param(name_, path);
  const std::string resource = param_path_to_resource_name(path);
  // Checks the converted resource name together with the payload before anything is sent, so a
  // refused hand write never reaches the device.
  if (auto ok = zh2::check_hand_write(resource, payload); !ok) return ok;
  auto r = detail::client_set(*client_, resource, payload);
  if (!r) return std::unexpected(detail::sdk_error_from_client(r.error(), path));
  return {};
}

// Performs the SET first and logs its outcome afterwards, returning the result unchanged. Without
// a value text the log line carries just the path.
std::expected<void, SdkError> Device::set_raw_logged_text(std::string_view path,
                                                          std::span<const std::uint8_t> payload,
                                                          const std::optional<std::string>& value_text) const {
  const std::string suffix = value_text ? " = " + *value_text : std::string();
  auto r = set_raw(path, payload);
  if (r) rt::log::info(kSdkDeviceTarget, "[{}] SET {}{} -> ok", client_->alias(), path, suffix);
  else rt::log::info(kSdkDeviceTarget, "[{}] SET {}{} -> err: {}", client_->alias(), path, suffix, r.error().to_string());
  return r;
}

std::expected<void, SdkError> Device::execute(std::string_view path) const {
  // Logged before validation, so rejected attempts show up in the log as well.
  rt::log::info(kSdkDeviceTarget, "[{}] EXECUTE {}", client_->alias(), path);
  if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
  auto entry = client_->with_capability(
      [&](const client::DeviceCapability& t) { return client::find_entry(t, "/" + std::string(path)); });
  if (!entry) return std::unexpected(SdkError::path_not_found(std::string(path)));
  // The row must allow execution; otherwise the call ends with access denied before the trigger
  // value is written.
  if (!entry->can_exec()) return std::unexpected(SdkError::access_denied(std::string(path), "ACTION"));
  static constexpr std::uint8_t kTrue[] = {1};  // a postcard bool
  auto r = detail::client_set(*client_, path, kTrue);
  if (!r) return std::unexpected(detail::sdk_error_from_client(r.error(), path));
  return {};
}

std::vector<TopicInfo> Device::list_topics() const {
  std::vector<TopicInfo> out;
  for (const auto& e : client_->capability().resources) {
    // A row counts as a topic if it can be subscribed to or published to; internal rows are left
    // out.
    if ((e.can_sub() || e.can_pub()) && e.internal == 0) {
      out.push_back(TopicInfo{e.path, e.schema_id, e.can_sub(), e.can_pub(), false, e.format});
    }
  }
  for (auto& t : subscription_hub()->available_virtual_topics(name_, false)) out.push_back(std::move(t));
  return out;
}

// The flag reaches only the hub's virtual resources. The rows of the client's capability table are
// added in full either way.
std::vector<ResourceInfo> Device::list_resources(bool include_internal) const {
  std::vector<ResourceInfo> out;
  for (const auto& e : client_->capability().resources) out.push_back(resource_info_of(e));
  for (auto& r : subscription_hub()->available_virtual_resources(name_, include_internal)) out.push_back(std::move(r));
  return out;
}

// Looks at the client's own rows only, so a virtual resource from the hub gives nullopt here even
// though list_resources may contain it.
std::optional<ResourceInfo> Device::resource_info(std::string_view name) const {
  auto row = client::find_resource(*client_, name);
  if (!row) return std::nullopt;
  return resource_info_of(*row);
}

std::expected<HandSideReport, SdkError> Device::hand_side() const {
  auto id = client::hardware_capability(*client_);
  if (!id) return std::unexpected(SdkError(id.error()));
  HandSideReport report;
  // A device that does not state its handedness yields an empty report, not an error.
  if (!id->handedness) return report;
  // The raw code is stored before it is interpreted, so an unknown code such as 3 stays visible in
  // value while side keeps its default.
  report.value = *id->handedness;
  switch (*id->handedness) {
    case 1: report.side = Handedness::Left; break;
    case 2: report.side = Handedness::Right; break;
    default:
      rt::log::warn(kSdkDeviceTarget, "device reported unknown handedness value {}, treating as unknown", *id->handedness);
  }
  return report;
}

// Searches twice to tell three cases apart: found in the normal listing returns the row, found
// only once internal resources are included returns Present, and found in neither returns Absent.
// Both sides are compared without a leading slash and the wanted path with dots turned into
// slashes, so "/calibration.tip_offsets" matches "calibration/tip_offsets".
std::expected<ResourceInfo, ResourcePresence> Device::has_resource(std::string_view path) const {
  const std::string wanted = param_path_to_resource_name(without_slash(path));
  for (auto& r : list_resources(false)) {
    if (without_slash(r.name) == wanted) return r;
  }
  for (const auto& r : list_resources(true)) {
    if (without_slash(r.name) == wanted) return std::unexpected(ResourcePresence::Present);
  }
  return std::unexpected(ResourcePresence::Absent);
}

}  // namespace zarn::sdk
