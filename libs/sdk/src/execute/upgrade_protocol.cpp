/*
 * Holds the stateless helpers of the firmware upgrade: cutting an image into data requests,
 * encoding a bundle target, reading the device's replies, and turning codes, states and node bits
 * into text. The chunk count and the request builder share one rounding rule, which is how the
 * last chunk is recognised. The percentages by phase give the progress bar its fixed points, and
 * the poll loop adds the device's own progress to one of them. Nothing here keeps data between
 * calls, and only the resource check that takes a device talks to one.
 */
#include "zarn/sdk/execute/upgrade_protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarn/core/postcard.hpp"
#include "zarn/sdk/device/convenience.hpp"

namespace zarn::sdk {

// Reports the first required resource that is absent, in the order of kUpgradeRequiredResources.
// Additional names are ignored.
std::expected<void, SdkError> check_upgrade_resources(const std::vector<std::string>& names) {
  for (auto want : kUpgradeRequiredResources) {
    if (std::ranges::find(names, want) == names.end()) return std::unexpected(SdkError::path_not_found(std::string(want)));
  }
  return {};
}

std::expected<void, SdkError> check_upgrade_resources(const Device& device) {
  std::vector<std::string> names;
  for (auto& r : list_all_resources(device)) names.push_back(std::move(r.name));
  return check_upgrade_resources(names);
}

// Rounds up, so a partial last chunk counts: 1000 bytes in chunks of 256 give 1255 / 256 = 4. An
// empty image gives 0 chunks. chunk_size must not be zero.
std::size_t upgrade_chunk_count(std::size_t size, std::size_t chunk_size) {
  return (size + chunk_size - 1) / chunk_size;
}

// The index must be below upgrade_chunk_count, or the offset runs past the image. For 1000 bytes
// in chunks of 256, index 3 starts at 768, carries the remaining 232 bytes and is marked last.
core::schemas::UpgradeDataRequest upgrade_data_request(std::span<const std::uint8_t> image, std::size_t chunk_size,
                                                       std::size_t index) {
  const std::size_t offset = index * chunk_size;
  const auto chunk = image.subspan(offset, std::min(chunk_size, image.size() - offset));
  return {
      .total_size = index == 0 ? static_cast<std::uint32_t>(image.size()) : 0,
      .offset = static_cast<std::uint32_t>(offset),
      .data = {chunk.begin(), chunk.end()},
      .is_last = index + 1 == upgrade_chunk_count(image.size(), chunk_size),
  };
}

// Keeps a reported limit usable: 0 becomes 1 and 200 becomes 30.
std::uint32_t clamp_poll_failures(std::uint32_t reported) { return std::clamp<std::uint32_t>(reported, 1, 30); }

namespace {

constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};

}  // namespace

// Bits are numbered five to a bus, with nodes counted from 1. Bit 7 is bus 1, node 3, so "index_S3
// (B1N3)"; bit 24 is "pinky_tactile (B4N5)", as the fifth node of a bus is the tactile one. Bits
// from 25 on have no finger and are called "node".
std::string node_display_name(unsigned bit) {
  const unsigned bus = bit / 5;
  const unsigned k = bit % 5 + 1;
  const auto finger = bus < kFingers.size() ? kFingers[bus] : std::string_view("node");
  if (k == 5) return fmt::format("{}_tactile (B{}N{})", finger, bus, k);
  return fmt::format("{}_S{} (B{}N{})", finger, k, bus, k);
}

// Lists the set bits from lowest to highest, so 0x11 gives "thumb_S1 (B0N1), thumb_tactile
// (B0N5)". A zero bitmap gives an empty string.
std::string node_list(std::uint32_t bitmap) {
  std::string out;
  for (unsigned bit = 0; bit < kNodeBits; ++bit) {
    if ((bitmap >> bit & 1u) == 0) continue;
    if (!out.empty()) out += ", ";
    out += node_display_name(bit);
  }
  return out;
}

// Skips a 4-byte head and walks records of 6 bytes: bus, node, status, one byte not used here,
// then a 16-bit code. A payload of 16 bytes has records at 4 and 10; an incomplete record at the
// end is ignored. The result is empty when no record has the failed status, so a returned string
// always names at least one node.
std::optional<std::string> failed_node_list(std::span<const std::uint8_t> payload) {
  constexpr std::size_t kHead = 4, kRecord = 6;
  constexpr std::uint8_t kFailedStatus = 0xF0;
  if (payload.size() <= 3) return std::nullopt;
  std::string out;
  for (std::size_t at = kHead; at + kRecord <= payload.size(); at += kRecord) {
    const auto r = payload.subspan(at, kRecord);
    if (r[2] != kFailedStatus) continue;
    // The code is sent low byte first: the bytes 05 01 read as 0x0105.
    const auto code = static_cast<std::uint16_t>(r[4] | r[5] << 8);
    if (!out.empty()) out += ", ";
    out += fmt::format("B{}N{} (code=0x{:04X})", r[0], r[1], code);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The layout is fixed and little-endian whatever the host: the constant 2, two bytes of device
// type, four of bitmap, one flag. A bitmap of 0x421 is written as 21 04 00 00.
std::array<std::uint8_t, 8> bundle_target_bytes(const BundleUpgradeTarget& t) {
  return {2,
          static_cast<std::uint8_t>(t.device_type),
          static_cast<std::uint8_t>(t.device_type >> 8),
          static_cast<std::uint8_t>(t.bitmap),
          static_cast<std::uint8_t>(t.bitmap >> 8),
          static_cast<std::uint8_t>(t.bitmap >> 16),
          static_cast<std::uint8_t>(t.bitmap >> 24),
          static_cast<std::uint8_t>(t.upgrade_self ? 1 : 0)};
}

std::vector<std::uint8_t> bundle_target_payload(const BundleUpgradeTarget& target) {
  const auto raw = bundle_target_bytes(target);
  std::vector<std::uint8_t> out;
  // Serialised as a vector rather than an array because postcard then writes the length first: the
  // payload is 08 followed by the eight bytes.
  core::serialize_postcard(std::vector<std::uint8_t>(raw.begin(), raw.end()), out);
  return out;
}

// An empty reply counts as acceptance, as does exactly "ok". Any other text, "OK" included, is a
// refusal.
bool bundle_reply_accepted(std::span<const std::uint8_t> reply) {
  return reply.empty() || (reply.size() == 2 && reply[0] == 'o' && reply[1] == 'k');
}

std::string_view upgrade_error_message(std::uint16_t code) {
  switch (code) {
    case 1: return "Flash write failed";
    case 2: return "SHA-256 verification failed";
    case 3: return "Firmware too large";
    case 4: return "Invalid offset";
    case 5: return "Upgrade timeout";
    case 6: return "Channel full";
    case 7: return "Invalid upgrade session";
    case 8: return "Invalid device state for upgrade operation";
    case 9: return "Flash erase failed";
    case 10: return "Upgrade aborted";
    case 11: return "Failed to restore flash memory-mapped mode";
    case 12: return "Slave upgrade failed (joint/tactile node failure)";
    case 13: return "Firmware product does not match this device";
    case 14: return "Full-hand upgrade rejected: not all 20 joints are online";
    case 15: return "Full-hand upgrade rejected: tactile modules are only partially online";
    case 16: return "Full-hand upgrade rejected: the firmware bundle is missing a module";
    case 17: return "A selected node's device type does not fit the bundle module";
    case 18: return "A selected node went offline during the upgrade";
    case 255: return "Device internal error";
    case 256: return "Device could not parse the firmware bundle";
    case 512: return "Device found no module for the target node type in the bundle";
    default: return "Unknown error";
  }
}

// A missing code and an unlisted one read differently: no code gives "Unknown error (no error
// code)", while 0 gives "Unknown error (code=0x0000)". Code 12 ends in "(code=0x000C)".
std::string upgrade_error_description(std::optional<std::uint16_t> code) {
  if (!code) return "Unknown error (no error code)";
  // "0x" and four upper-case digits: fmt's own alternate form would print "0X".
  return fmt::format("{} (code=0x{:04X})", upgrade_error_message(*code), *code);
}

std::string_view upgrade_state_inner_name(core::schemas::UpgradeStateInner state) {
  using S = core::schemas::UpgradeStateInner;
  // There is no default case, so the compiler can warn when a new state has no name here. The
  // return after the switch covers values outside the enumeration.
  switch (state) {
    case S::Idle: return "Idle";
    case S::Receiving: return "Receiving";
    case S::Upgrading: return "Upgrading";
    case S::Rebooting: return "Rebooting";
    case S::Failed: return "Failed";
    case S::Erasing: return "Erasing";
    case S::Ready: return "Ready";
    case S::Completed: return "Completed";
  }
  return "Unknown";
}

std::string_view upgrade_state_text(UpgradeState state) {
  switch (state) {
    case UpgradeState::Preparing: return "Preparing";
    case UpgradeState::Transferring: return "Transferring";
    case UpgradeState::Writing: return "Writing";
    case UpgradeState::Verifying: return "Verifying";
    case UpgradeState::WaitingForReboot: return "Waiting for reboot";
    case UpgradeState::Done: return "Done";
    case UpgradeState::Stabilising: return "Stabilising";
  }
  return "Unknown";
}

std::string_view upgrade_phase_name(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::Idle: return "Idle";
    case UpgradePhase::Preparing: return "Preparing";
    case UpgradePhase::WaitingErase: return "WaitingErase";
    case UpgradePhase::Transferring: return "Transferring";
    case UpgradePhase::WaitingDevice: return "WaitingDevice";
    case UpgradePhase::WaitingReboot: return "WaitingReboot";
    case UpgradePhase::WaitingStable: return "WaitingStable";
    case UpgradePhase::Done: return "Done";
  }
  return "Unknown";
}

// The values must not fall from one phase to the next, or the bar would jump back. WaitingDevice's
// 45 is the base to which poll_device_processing adds a fifth of the receive progress, so a device
// at 50% shows 55.
std::uint8_t phase_base_percent(UpgradePhase phase) {
  switch (phase) {
    case UpgradePhase::Idle:
    case UpgradePhase::Preparing: return 0;
    case UpgradePhase::WaitingErase: return 3;
    case UpgradePhase::Transferring: return 10;
    case UpgradePhase::WaitingDevice: return 45;
    case UpgradePhase::WaitingReboot: return 85;
    case UpgradePhase::WaitingStable: return 95;
    case UpgradePhase::Done: return 100;
  }
  return 0;
}

}  // namespace zarn::sdk
