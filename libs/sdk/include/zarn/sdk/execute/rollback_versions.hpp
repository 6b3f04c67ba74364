#pragma once
// What a hand says about its firmware slots before and after a rollback, and the rule that accepts the rollback only
// when the hand itself proves the switch. Everything here but the reads is plain computation over payloads.
//
//   auto snapshot = co_await take_version_snapshot(ctx);        // fields the hand could not give stay absent
//   compare_rollback_versions(before, after);                   // log lines only
//   if (auto ok = verify_rollback_outcome(before, after, bitmap); !ok) co_return std::unexpected(ok.error());
//
// A version detail is 11 bytes: the active slot (0 or 1), eight bytes a switch leaves alone, then one byte per slot
// (3 once that slot is verified). "slave_version" is a count, then per node finger, position (1-5) and its detail.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

struct UpgradeContext;

struct VersionSnapshot {
  std::optional<std::string> firmware_version;
  std::optional<std::vector<std::uint8_t>> master_version_detail;
  std::optional<std::vector<std::uint8_t>> slave_version;

  bool complete() const { return firmware_version && master_version_detail && slave_version; }
  bool operator==(const VersionSnapshot&) const = default;
};

inline constexpr std::size_t kVersionDetailSize = 11;
inline constexpr std::size_t kSlaveVersionRecordSize = 13;

struct VersionDetail {
  std::uint8_t active_slot = 0;
  std::array<std::uint8_t, 8> slot_data{};  // what a rollback leaves unchanged
  std::array<std::uint8_t, 2> slot_state{};  // per slot: 3 once verified
  bool operator==(const VersionDetail&) const = default;
};
// None unless exactly 11 bytes.
std::optional<VersionDetail> read_version_detail(std::span<const std::uint8_t> bytes);

struct SlaveVersionRecord {
  std::uint8_t finger = 0;    // 0 thumb ... 4 pinky
  std::uint8_t position = 0;  // 1-5; 5 the tactile module
  std::span<const std::uint8_t> detail;  // 11 bytes, into the payload
};
// The records of a "slave_version" payload; none when it is empty or not exactly 1 + 13 x count bytes long.
std::optional<std::vector<SlaveVersionRecord>> read_slave_version(std::span<const std::uint8_t> payload);

// The node-bitmap bit of a record: finger x 5 + position - 1; none for a finger above 4 or a position outside 1-5.
std::optional<unsigned> slave_record_bit(const SlaveVersionRecord& record);

// Both 11 bytes, the active slot flipped from 0 or 1 to the other, bytes 1-8 equal, and the new slot verified (3).
bool slot_switch_confirmed(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after);

// Success only when the master detail proves the switch and, for a bitmap other than 0, every bitmap node has exactly
// one record before and after proving its own switch (and nothing outside the bitmap was confirmed). Any refusal is
// Internal "Rollback outcome unconfirmed. Check the firmware versions before retrying.".
std::expected<void, SdkError> verify_rollback_outcome(const VersionSnapshot& before, const VersionSnapshot& after,
                                                      std::uint32_t slave_bitmap);

// Log lines comparing the two readings; decides nothing.
void compare_rollback_versions(const VersionSnapshot& before, const VersionSnapshot& after);

// The three reads in order ("firmware_version", "master_version_detail", "slave_version"); a failed read is
// logged and leaves its field absent. Blocking.
VersionSnapshot read_version_snapshot(const Device& device);
// read_version_snapshot of the context's handle on the blocking pool; every field absent without a handle.
asio::awaitable<VersionSnapshot> take_version_snapshot(const UpgradeContext& context);

}  // namespace zarn::sdk
