#pragma once
// What a rollback decides before it sends anything: which nodes it switches, whether the hand may be rolled back
// at all, and how the hand's start-up health codes read.
//
//   auto bitmap = rollback_slave_bitmap(std::nullopt, online);   // the 25 node bits that are online
//   auto ok = reject_tactile_rollback(*tactile, std::move(ctx));  // UnsupportedOperation for a hand with tactile tips

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// The explicit bitmap unchanged (0 included); otherwise `online` cut to the 25 node bits, Internal
// "No modules are online; nothing to roll back." when that leaves none.
std::expected<std::uint32_t, SdkError> rollback_slave_bitmap(std::optional<std::uint32_t> explicit_bitmap,
                                                             std::uint32_t online);

// An explicit bitmap naming bits 25-31 could never be confirmed after the hand restarted: InvalidConfig before
// anything is sent. 0 and anything within 0x01FFFFFF pass.
std::expected<void, SdkError> check_explicit_slave_bitmap(std::uint32_t bitmap);

// Any fingertip tactile module fitted ("tactile_online" where offered, else the fifth node of each finger).
std::expected<bool, SdkError> hand_has_tactile_modules(const Device& device);

inline constexpr std::string_view kTactileRollbackRefusal = "Rollback does not support hands with tactile modules yet.";

// The value when the hand has no tactile module; UnsupportedOperation otherwise.
template <class T>
std::expected<T, SdkError> reject_tactile_rollback(bool has_tactile, T value) {
  if (has_tactile) return std::unexpected(SdkError::unsupported_operation(std::string(kTactileRollbackRefusal)));
  return value;
}

// The percent of a slave-phase report: 10 + done x 60 / total, never past 70 when a device counts more done than
// taking part; none for total 0 (no report).
std::optional<std::uint8_t> slave_phase_percent(std::uint8_t done, std::uint8_t total);

// The two ways a rollback wait meets its limit: the slave phase's limit and its idle grace only once strictly
// exceeded, the health, joints and reconnect limits as soon as reached.
inline bool limit_exceeded(std::chrono::steady_clock::duration elapsed, std::uint64_t limit_ms) {
  return elapsed > std::chrono::milliseconds(limit_ms);
}
inline bool limit_reached(std::chrono::steady_clock::duration elapsed, std::uint64_t limit_ms) {
  return elapsed >= std::chrono::milliseconds(limit_ms);
}

// The label of a health code (byte 0 of "health_status"): "Ok", "NodesOffline", "VersionAnomaly", "RolledBack",
// "RollbackFailed", "Unknown" above 7; none for 0, 6 and 7, which mean the check is not over.
std::optional<std::string_view> health_label(std::uint8_t code);

}  // namespace zarn::sdk
