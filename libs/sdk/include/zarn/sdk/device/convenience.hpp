#pragma once
// Small operations on a device that other parts of the SDK and the commands share: raw reads past the path
// checks, the flash log's key-value read, the full listings, the ZH2's fixed resources (fault clearing, the
// emergency stop, the joint-command publisher, which fingertip sensors are fitted), and the device telemetry
// helpers of the connect and disconnect paths.
//
//   auto v = sdk::flash_log_kv_read(dev, 1, 1);        // FlashKvValue{U16, 3}, or the device's refusal
//   auto tips = sdk::fingertip_tactile_online(dev);    // tips->online[0]: the thumb
//   sdk::clear_fault(dev);                             // "[right] SET clear_fault -> ok"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/stream/publisher.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/support/flash_kv.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk {

// The raw GET of the path as given (no path checks, no '.' rewriting); every client error converted as it is.
std::expected<std::vector<std::uint8_t>, SdkError> device_get_raw_direct(const Device& device, std::string_view path);

// SETs the key [a, b] to "flash_log.kv_req", then GETs "flash_log.kv_get" and decodes the reply.
std::expected<FlashKvValue, SdkError> flash_log_kv_read(const Device& device, std::uint8_t a, std::uint8_t b);

// Every resource, internal ones included, then the device type's virtual rows.
std::vector<ResourceInfo> list_all_resources(const Device& device);
// The real topics followed by the hub's virtual topics of the device.
std::vector<TopicInfo> list_topics_with_virtual(const Device& device);

// The protocol the device speaks, as its device information names it; "zarn-proto" without any.
std::string device_protocol_name(const client::ClientDevice& device);
std::string device_protocol_name(const Device& device);

// A shared SDK handle over a client record.
Device device_from_client(std::shared_ptr<client::ClientDevice> device);

// ---- The ZH2's fixed resources ----
// The typed publisher of JointCommandFrame on "joint_command".
std::expected<client::StreamPublisher, SdkError> open_joint_command_publisher(const Device& device);
// An empty SET of "clear_fault" / "emergency_stop", logged as a parameter write.
std::expected<void, SdkError> clear_fault(const Device& device);
std::expected<void, SdkError> emergency_stop(const Device& device);

// One flag per finger, the thumb first.
struct FingertipFlags {
  std::array<bool, 5> online{};
  friend bool operator==(const FingertipFlags&, const FingertipFlags&) = default;
};
// Which fingertip tactile modules are fitted: "tactile_online" (bit i: finger i) where the device offers it,
// else the fifth node of each finger in "node_online" (bits 4, 9, 14, 19, 24).
std::expected<FingertipFlags, SdkError> fingertip_tactile_online(const Device& device);

// ---- Telemetry ----
std::optional<telemetry::DeviceTelemetryContext> optional_device_context(std::optional<std::string_view> serial);
// On the blocking pool: "behavior.connect_close" for the serial's registered context, unless its close was
// reported already.
rt::JoinHandle<void> connect_close_telemetry(rt::Runtime& runtime, std::string serial, std::uint32_t code);

}  // namespace zarn::sdk
