#pragma once
// What the firmware executors exchange with a device, apart from the schema records themselves: the resources an
// upgrade needs, the chunking of an image, the bundle target of a hand, the node bitmap and its names, the device's
// error codes with their texts, and the executor's states and phases with their percentages.
//
//   if (auto missing = check_upgrade_resources(device); !missing) return std::unexpected(missing.error());
//   for (std::size_t i = 0; i < upgrade_chunk_count(image.size(), c); ++i) send(upgrade_data_request(image, c, i));
//   log::error(target, "Device upgrade failed: {}", upgrade_error_description(status.error_code));

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::sdk {

// The resources an upgrade cannot go without, in the order they are looked up.
inline constexpr std::array<std::string_view, 3> kUpgradeRequiredResources = {"upgrade_data", "upgrade_status",
                                                                               "upgrade_control"};
// PathNotFound naming the first required resource the device's list lacks.
std::expected<void, SdkError> check_upgrade_resources(const Device& device);
std::expected<void, SdkError> check_upgrade_resources(const std::vector<std::string>& resource_names);

// ceil(size / chunk_size); chunk_size must be at least 1.
std::size_t upgrade_chunk_count(std::size_t size, std::size_t chunk_size);
// Chunk `index` of the image: only the first carries the image's size, only the last `is_last`.
core::schemas::UpgradeDataRequest upgrade_data_request(std::span<const std::uint8_t> image, std::size_t chunk_size,
                                                       std::size_t index);

// The device's polling tolerance as the executor uses it: 1..30.
std::uint32_t clamp_poll_failures(std::uint32_t reported);

// The node bitmap of a hand: bit b is node b mod 5 of finger b div 5 (thumb, index, middle, ring, pinky); positions
// 0-3 are joint controllers, position 4 the tactile module.
inline constexpr std::uint32_t kDefaultNodeBitmap = 0x00F7BDEF;  // the 20 joints
inline constexpr std::uint32_t kMagicNodeBitmap = 0xFFFFFFFF;    // every node, on a device offering full_hand_upgrade
inline constexpr std::uint32_t kAllNodesBitmap = 0x01FFFFFF;     // all 25 nodes
inline constexpr unsigned kNodeBits = 25;

// "index_S3 (B1N3)" for bit 7, "thumb_tactile (B0N5)" for bit 4.
std::string node_display_name(unsigned bit);
// The names of the set bits 0-24, joined with ", ".
std::string node_list(std::uint32_t bitmap);
// The failed nodes of a "slave_upgrade_error" payload as "B{bus}N{node} (code=0x....)", joined with ", "; none when
// the payload holds no table or no failed record.
std::optional<std::string> failed_node_list(std::span<const std::uint8_t> payload);

// Which nodes a hand's bundle upgrade covers: 8 bytes, [2, u16 device type, u32 bitmap, upgrade_self], little-endian.
struct BundleUpgradeTarget {
  std::uint16_t device_type = 0;
  std::uint32_t bitmap = kDefaultNodeBitmap;
  bool upgrade_self = true;
  bool operator==(const BundleUpgradeTarget&) const = default;
};
std::array<std::uint8_t, 8> bundle_target_bytes(const BundleUpgradeTarget& target);
// The target as it travels: a postcard byte vector of the 8 bytes.
std::vector<std::uint8_t> bundle_target_payload(const BundleUpgradeTarget& target);
// The device took the target: its reply is empty or exactly "ok".
bool bundle_reply_accepted(std::span<const std::uint8_t> reply);

// The text of a device upgrade error code; "Unknown error" for codes without one.
std::string_view upgrade_error_message(std::uint16_t code);
// "<text> (code=0x0005)", or "Unknown error (no error code)".
std::string upgrade_error_description(std::optional<std::uint16_t> code);

// The protocol state's name ("Idle", "Receiving", ...), as logs print it.
std::string_view upgrade_state_inner_name(core::schemas::UpgradeStateInner state);

// The executor-level state's display text ("Preparing" ... "Stabilising"); the UpgradeState of feedback.hpp.
std::string_view upgrade_state_text(UpgradeState state);

// The executor's internal phase, logged and the base of the overall percentage.
enum class UpgradePhase : std::uint8_t {
  Idle,
  Preparing,
  WaitingErase,
  Transferring,
  WaitingDevice,
  WaitingReboot,
  WaitingStable,
  Done,
};
std::string_view upgrade_phase_name(UpgradePhase phase);
// The percentage at which the phase starts.
std::uint8_t phase_base_percent(UpgradePhase phase);

}  // namespace zarn::sdk
