// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/rollback_versions.hpp"

#include <algorithm>

#include "execute/upgrade_log.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kUnconfirmed = "Rollback outcome unconfirmed. Check the firmware versions before retrying.";

std::expected<void, SdkError> unconfirmed() { return std::unexpected(SdkError::internal(std::string(kUnconfirmed))); }

// The nodes whose switch the records prove; none when the records refuse the outcome as a whole.
std::optional<std::uint32_t> confirmed_nodes(const std::vector<SlaveVersionRecord>& before,
                                             const std::vector<SlaveVersionRecord>& after, std::uint32_t bitmap) {
  std::uint32_t confirmed = 0;
  for (const auto& record : before) {
    const auto bit = slave_record_bit(record);
    if (!bit) return std::nullopt;  // a record the hand cannot have: nothing it says can be trusted
    const std::uint32_t mask = 1u << *bit;
    if ((bitmap & mask) == 0) continue;
    if (confirmed & mask) return std::nullopt;  // two records for one node
    const auto same_node = [&](const SlaveVersionRecord& r) {
      return r.finger == record.finger && r.position == record.position;
    };
    if (std::ranges::count_if(after, same_node) != 1) return std::nullopt;
    const auto match = std::ranges::find_if(after, same_node);
    if (!slot_switch_confirmed(record.detail, match->detail)) return std::nullopt;
    confirmed |= mask;
  }
  return confirmed;
}

}  // namespace

std::optional<VersionDetail> read_version_detail(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVersionDetailSize) return std::nullopt;
  VersionDetail d;
  d.active_slot = bytes[0];
  std::ranges::copy(bytes.subspan(1, 8), d.slot_data.begin());
  d.slot_state = {bytes[9], bytes[10]};
  return d;
}

std::optional<std::vector<SlaveVersionRecord>> read_slave_version(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  const std::size_t count = payload[0];
  if (payload.size() != 1 + kSlaveVersionRecordSize * count) return std::nullopt;
  std::vector<SlaveVersionRecord> out;
  for (std::size_t k = 0; k < count; ++k) {
    const auto r = payload.subspan(1 + kSlaveVersionRecordSize * k, kSlaveVersionRecordSize);
    out.push_back({r[0], r[1], r.subspan(2, kVersionDetailSize)});
  }
  return out;
}

std::optional<unsigned> slave_record_bit(const SlaveVersionRecord& record) {
  if (record.finger > 4 || record.position < 1 || record.position > 5) return std::nullopt;
  return record.finger * 5u + record.position - 1u;
}

bool slot_switch_confirmed(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
  const auto b = read_version_detail(before);
  const auto a = read_version_detail(after);
  if (!b || !a) return false;
  if (b->active_slot > 1) return false;
  if (a->active_slot != (b->active_slot ^ 1)) return false;
  if (a->slot_data != b->slot_data) return false;
  return a->slot_state[a->active_slot] == 3;
}

std::expected<void, SdkError> verify_rollback_outcome(const VersionSnapshot& before, const VersionSnapshot& after,
                                                      std::uint32_t slave_bitmap) {
  if (!before.master_version_detail || !after.master_version_detail) return unconfirmed();
  if (!slot_switch_confirmed(*before.master_version_detail, *after.master_version_detail)) return unconfirmed();
  if (slave_bitmap == 0) return {};
  if (!before.slave_version || !after.slave_version) return unconfirmed();
  const auto records_before = read_slave_version(*before.slave_version);
  const auto records_after = read_slave_version(*after.slave_version);
  if (!records_before || !records_after || records_before->empty()) return unconfirmed();
  const auto confirmed = confirmed_nodes(*records_before, *records_after, slave_bitmap);
  if (!confirmed || *confirmed != slave_bitmap) return unconfirmed();
  return {};
}

void compare_rollback_versions(const VersionSnapshot& before, const VersionSnapshot& after) {
  using detail::kRollbackTarget;
  if (!before.firmware_version || !after.firmware_version) {
    rt::log::warn(kRollbackTarget, "Master firmware version comparison skipped (missing snapshot data)");
  } else if (*before.firmware_version == *after.firmware_version) {
    rt::log::warn(kRollbackTarget, "Master firmware version unchanged after rollback: {} (possible no-op or same-version slots)",
                  *after.firmware_version);
  } else {
    rt::log::info(kRollbackTarget, "Master firmware version changed: {} -> {}", *before.firmware_version,
                  *after.firmware_version);
  }
  if (!before.slave_version || !after.slave_version) {
    rt::log::warn(kRollbackTarget, "Slave version comparison skipped (missing snapshot data)");
  } else if (*before.slave_version != *after.slave_version) {
    rt::log::info(kRollbackTarget, "Slave versions changed ({}B -> {}B payload)", before.slave_version->size(),
                  after.slave_version->size());
  } else {
    rt::log::warn(kRollbackTarget, "Slave versions unchanged after rollback (possible no-op)");
  }
}

VersionSnapshot read_version_snapshot(const Device& device) {
  using detail::kRollbackTarget;
  VersionSnapshot s;
  if (auto v = device.get_typed<std::string>("firmware_version")) s.firmware_version = std::move(*v);
  else rt::log::warn(kRollbackTarget, "Failed to read firmware_version: {}", v.error().to_string());
  if (auto v = device.get_typed<Bytes>("master_version_detail")) s.master_version_detail = std::move(*v);
  else rt::log::warn(kRollbackTarget, "Failed to read master_version_detail: {}", v.error().to_string());
  if (auto v = device.get_typed<Bytes>("slave_version")) s.slave_version = std::move(*v);
  else rt::log::warn(kRollbackTarget, "Failed to read slave_version: {}", v.error().to_string());
  return s;
}

asio::awaitable<VersionSnapshot> take_version_snapshot(const UpgradeContext& context) {
  if (!context.device) co_return VersionSnapshot{};
  // Named, not a temporary of the co_await: GCC 12 may destroy such a temporary's captures twice.
  auto read = [device = *context.device] { return read_version_snapshot(device); };
  auto joined = co_await on_blocking_pool(std::move(read));
  if (!joined) {
    rt::log::warn(detail::kRollbackTarget, "Version snapshot task failed: {}", joined.error().to_string());
    co_return VersionSnapshot{};
  }
  co_return std::move(*joined);
}

}  // namespace zarn::sdk
