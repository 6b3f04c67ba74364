// A ZH2's rollback: the slave phase that switches the selected nodes to their other slot one after the other
// (each leaving node_online for a while), the health codes of its start-up check (a scripted 6 or 7 after the
// master restart restarts the hand again), the master restart into the other slot, and the version details that
// show the slots.
#include <algorithm>

#include "firmware_state.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

using Clock = std::chrono::steady_clock;
using core::StatusCode;

constexpr std::uint8_t kHealthOk = 1, kHealthRolledBack = 4;
constexpr std::uint16_t kSwitchFailed = 1;  // "Flash write failed": the node could not take its other slot

}  // namespace

WriteResult FirmwareSide::State::on_slave_rollback(std::span<const std::uint8_t> value) {
  auto bytes = byte_list(value);
  if (!bytes || bytes->size() != 5 || (*bytes)[0] != 1) return {StatusCode::InvalidArgument, {}};
  const std::uint32_t bitmap = u32_le(std::span(*bytes).subspan<1, 4>());
  if ((bitmap & ~kAllNodes) != 0) return {StatusCode::InvalidArgument, {}};
  if (!rollback_queue.empty()) return {StatusCode::DeviceBusy, {}};
  rollback_table = {bitmap == 0 ? std::uint8_t{0} : std::uint8_t{1}, {}};
  for (std::uint8_t bit = 0; bit < nodes.size(); ++bit) {
    if (!(bitmap >> bit & 1)) continue;
    rollback_queue.push_back(bit);
    rollback_table.records.push_back({bit, NodeTable::kRunning, 0});
  }
  rollback_step = Clock::now();
  return {};
}

void FirmwareSide::State::tick_rollback(Clock::time_point now) {
  for (auto& until : offline_until) {
    if (until && now >= *until) until.reset();
  }
  if (rollback_queue.empty()) return;
  const FirmwareFaults f = faults();
  while (!rollback_queue.empty() && now - rollback_step >= timings.slave_step) {
    rollback_step += timings.slave_step;
    const std::uint8_t bit = rollback_queue.front();
    rollback_queue.erase(rollback_queue.begin());
    auto record = std::ranges::find_if(rollback_table.records, [&](const auto& r) { return r.bit == bit; });
    const bool fitted = (fitted_nodes() >> bit & 1) != 0;
    if ((f.rollback_failing_nodes >> bit & 1) || !fitted || !nodes[bit].other().verified) {
      record->status = NodeTable::kFailed;
      record->code = kSwitchFailed;
      continue;
    }
    nodes[bit].active ^= 1;
    record->status = NodeTable::kDone;
    switched |= 1u << bit;
    offline_until[bit] = now + timings.node_offline;  // the node restarts into its other slot
  }
  if (!rollback_queue.empty()) return;
  const bool failed = std::ranges::any_of(rollback_table.records, [](const auto& r) { return r.status == NodeTable::kFailed; });
  rollback_table.global = failed || f.rollback_fails_unreported ? 4 : 3;
}

WriteResult FirmwareSide::State::on_master_rollback(std::span<const std::uint8_t> value) {
  auto bytes = byte_list(value);
  if (!bytes || bytes->size() != 1 || (*bytes)[0] != 1) return {StatusCode::InvalidArgument, {}};
  if (pending_power) return {StatusCode::DeviceBusy, {}};
  const FirmwareFaults f = faults();
  Boot boot{f.restart_never_returns ? std::nullopt : std::optional(timings.reboot), !f.restart_without_switch};
  boot.restart = true;
  // The reply leaves before the power goes.
  pending_power = {Clock::now() + timings.rebooting, boot};
  return {};
}

std::uint8_t FirmwareSide::State::health_code(Clock::time_point now) {
  const FirmwareFaults f = faults();
  const auto& script = restarted ? f.health_after : f.health_before;
  if (!script.empty()) {
    const std::uint8_t code = script[std::min(health_reads++, script.size() - 1)];
    // 6 and 7 after the restart: the check restarts the hand once more, on the same slots, the script going on.
    if (restarted && (code == 6 || code == 7) && !pending_power) {
      pending_power = {now + timings.rebooting, Boot{timings.reboot}};
    }
    return code;
  }
  if (now < booted_at + timings.health_settle) return 0;
  return restarted ? kHealthRolledBack : kHealthOk;
}

std::vector<std::uint8_t> FirmwareSide::State::slave_version() const {
  const std::uint32_t fitted = fitted_nodes();
  std::vector<std::uint8_t> out{0};
  for (std::uint8_t bit = 0; bit < nodes.size(); ++bit) {
    if (!(fitted >> bit & 1)) continue;
    ++out[0];
    const std::uint8_t finger = bit / 5, position = bit % 5 + 1;
    const std::array<std::uint8_t, 8> constant{'N', finger, position, static_cast<std::uint8_t>(position == 5 ? 5 : 1),
                                               hardware[0], hardware[1], hardware[2], 0x5A};
    out.push_back(finger);
    out.push_back(position);
    const auto detail = nodes[bit].detail(constant);
    out.insert(out.end(), detail.begin(), detail.end());
  }
  return out;
}

std::expected<void, std::string> add_rollback_resources(DeviceModel& model, const std::shared_ptr<FirmwareSide>& side) {
  using S = FirmwareSide::State;
  using Read = std::expected<std::vector<std::uint8_t>, core::StatusCode>;
  auto writer = [side](WriteResult (S::*f)(std::span<const std::uint8_t>)) {
    return [side, f](std::span<const std::uint8_t> v) {
      std::lock_guard lock(side->state().mu);
      return (side->state().*f)(v);
    };
  };
  // Each reader gives the payload's bytes; the resources serve them as postcard byte lists (or a u32).
  auto reader = [side](std::function<std::vector<std::uint8_t>(S&)> bytes) {
    return [side, bytes]() -> Read {
      std::lock_guard lock(side->state().mu);
      return as_byte_list(bytes(side->state()));
    };
  };
  std::vector<Resource> rows;
  rows.push_back(firmware_resource("slave_rollback_control", 207, wire::kBytes, Access::Set));
  rows.back().on_write = writer(&S::on_slave_rollback);
  rows.push_back(firmware_resource("master_rollback_control", 208, wire::kBytes, Access::Set));
  rows.back().on_write = writer(&S::on_master_rollback);
  rows.push_back(firmware_resource("slave_upgrade_status", 209, wire::kBytes, Access::Get));
  rows.back().on_read = reader([](S& s) { return s.rollback_table.bytes(); });
  rows.push_back(firmware_resource("slave_rollback_status", 210, wire::kU32, Access::Get));
  rows.back().on_read = [side]() -> Read {
    std::lock_guard lock(side->state().mu);
    std::vector<std::uint8_t> out;
    core::serialize_postcard(side->state().switched, out);
    return out;
  };
  rows.push_back(firmware_resource("health_status", 211, wire::kBytes, Access::Get));
  rows.back().on_read = reader([](S& s) { return std::vector<std::uint8_t>{s.health_code(Clock::now())}; });
  rows.push_back(firmware_resource("master_version_detail", 212, wire::kBytes, Access::Get));
  rows.back().on_read = [side]() -> Read {
    std::lock_guard lock(side->state().mu);
    S& s = side->state();
    if (s.restarted && s.faults().master_detail_lost_after_restart) return std::unexpected(StatusCode::InternalError);
    return as_byte_list(s.master.detail(s.master_constant));
  };
  rows.push_back(firmware_resource("slave_version", 213, wire::kBytes, Access::Get));
  rows.back().on_read = reader([](S& s) { return s.slave_version(); });
  for (Resource& r : rows) {
    if (auto ok = model.add_resource(std::move(r)); !ok) return ok;
  }
  // node_online as the hand reads it: the fitted nodes but those away (switching, or a fault).
  auto online = model.resource(topic::kNodeOnline);
  if (!online) return std::unexpected("a ZH2 without node_online");
  model.remove_resource(topic::kNodeOnline);
  online->on_read = [side]() -> Read {
    std::lock_guard lock(side->state().mu);
    std::vector<std::uint8_t> out;
    core::serialize_postcard(side->state().online_nodes(Clock::now()), out);
    return out;
  };
  return model.add_resource(std::move(*online));
}

}  // namespace zarn::sim
