// A ZH2's bundle upgrade: the target (which nodes, and whether the main controller too) and the node phase that
// writes the bundle's version into each selected node's other slot after the image verified.
#include "firmware_state.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

using Clock = std::chrono::steady_clock;
using core::StatusCode;
using core::schemas::UpgradeStateInner;

// Runs the node part of a bundle upgrade. A target write is checked against the nodes online and
// stored; start_node_phase later queues the selected nodes that need the verified image, and
// tick_nodes finishes one per slave_step until the queue is empty and the hand reboots. A failing
// node ends the run through fail(). Progress for each node is kept in upgrade_table, which hosts
// read as slave_upgrade_error. The State methods expect the caller to hold mu.
const std::vector<std::uint8_t> kOk = {'o', 'k'};
const std::vector<std::uint8_t> kNok = {'n', 'o', 'k'};

}  // namespace

WriteResult FirmwareSide::State::on_bundle_target(std::span<const std::uint8_t> value) {
  auto bytes = byte_list(value);
  // Of the eight bytes, byte 0 must be 2, bytes 3 to 6 are the little-endian node bitmap and byte
  // 7 is the self flag. Bytes 1 and 2 are not examined.
  if (!bytes || bytes->size() != 8 || (*bytes)[0] != 2) return {StatusCode::InvalidArgument, {}};
  const std::uint32_t bitmap = u32_le(std::span(*bytes).subspan<3, 4>());
  const bool upgrade_self = (*bytes)[7] != 0;
  auto refuse = [&](std::uint16_t code) {
    fail(code);
    return WriteResult{StatusCode::Success, kNok};
  };
  // This has to come before the refusals: they call fail(), whose reset_run() would wipe an
  // upgrade in progress.
  if (status.state != UpgradeStateInner::Idle && status.state != UpgradeStateInner::Failed &&
      status.state != UpgradeStateInner::Completed) {
    return {StatusCode::DeviceBusy, {}};
  }
  if (faults().refuse_target) return refuse(upgrade_error::kWrongProduct);
  if (faults().refuse_target_set) {
    fail(upgrade_error::kWrongProduct);
    return {StatusCode::InvalidArgument, {}};
  }
  const std::uint32_t online = online_nodes(Clock::now());
  std::uint32_t selected = bitmap;
  // Tested before the range check below, which would refuse this value for its bits above the 25
  // nodes.
  if (bitmap == kMagicBitmap) {
    if (!full_hand) return refuse(upgrade_error::kInvalidState);
    // Every joint, and the tactile modules all or none.
    if ((kJointNodes & ~online) != 0) return refuse(upgrade_error::kJointsOffline);
    const std::uint32_t tactile = online & kTactileNodes;
    // With five tactile modules fitted, four online is refused. None online passes, and then only
    // the joints are selected.
    if (tactile != 0 && tactile != (fitted_nodes() & kTactileNodes)) return refuse(upgrade_error::kTactilePartial);
    selected = kJointNodes | tactile;
  } else if ((bitmap & ~kAllNodes) != 0) {
    return refuse(upgrade_error::kInvalidState);
  } else if ((bitmap & ~online) != 0) {
    return refuse(upgrade_error::kNodeOffline);
  }
  target = {selected, upgrade_self};
  status = {};
  return {StatusCode::Success, kOk};
}

bool FirmwareSide::State::start_node_phase(Clock::time_point now) {
  node_queue.clear();
  for (std::uint8_t bit = 0; bit < nodes.size(); ++bit) {
    // A node whose active slot already runs the image's version is left out. `image` must be set
    // by now.
    if ((target.nodes >> bit & 1) && nodes[bit].current().version != image->version) node_queue.push_back(bit);
  }
  upgrade_table = {1, {}};
  for (std::uint8_t bit : node_queue) upgrade_table.records.push_back({bit, NodeTable::kRunning, 0});
  node_targets = 0;  // the bits gather as the nodes finish
  if (node_queue.empty()) return false;
  step_start = now;
  status.progress = 0;
  node_phase = true;
  return true;
}

// Call this only during a node phase: the progress division needs at least one record, which
// start_node_phase guarantees when it returns true.
void FirmwareSide::State::tick_nodes(Clock::time_point now) {
  const FirmwareFaults f = faults();
  const std::size_t total_nodes = upgrade_table.records.size();
  while (!node_queue.empty() && now - step_start >= timings.slave_step) {
    // Advancing by one step instead of to `now` keeps the pace after a late tick: with 100 ms
    // steps, a tick 250 ms in finishes two nodes and carries 50 ms over.
    step_start += timings.slave_step;
    const std::uint8_t bit = node_queue.front();
    node_queue.erase(node_queue.begin());
    auto record = std::ranges::find_if(upgrade_table.records, [&](const auto& r) { return r.bit == bit; });
    if ((f.failing_nodes >> bit & 1) || !(online_nodes(now) >> bit & 1)) {
      record->status = NodeTable::kFailed;
      record->code = upgrade_error::kNodeFailed;
      // The table is filled in before fail(), which resets the run but leaves upgrade_table
      // readable.
      upgrade_table.global = 4;
      // Nothing switches: the nodes done so far keep the image in their other slot only.
      fail(upgrade_error::kNodeFailed);
      return;
    }
    record->status = NodeTable::kDone;
    // Only the inactive slot changes here; the node keeps running its current version until a
    // switch.
    nodes[bit].other() = Slot{image->version, true};
    node_targets |= 1u << bit;
  }
  // Integer division rounds down: one node of three done gives 33.
  status.progress = static_cast<std::uint8_t>((total_nodes - node_queue.size()) * 100 / total_nodes);
  if (!node_queue.empty()) return;
  upgrade_table.global = 3;
  node_phase = false;
  reboot_into_image(now);
}

std::expected<void, std::string> add_bundle_resources(DeviceModel& model, const std::shared_ptr<FirmwareSide>& side) {
  Resource target = firmware_resource("bundle_upgrade_control", 204, wire::kBytes, Access::Set);
  target.on_write = [side](std::span<const std::uint8_t> v) {
    // The handlers hold `side` by shared_ptr and take mu themselves, since the State methods do
    // not lock.
    std::lock_guard lock(side->state().mu);
    return side->state().on_bundle_target(v);
  };
  Resource errors = firmware_resource("slave_upgrade_error", 205, wire::kBytes, Access::Get);
  errors.on_read = [side]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    std::lock_guard lock(side->state().mu);
    return as_byte_list(side->state().upgrade_table.bytes());
  };
  for (Resource r : {target, errors}) {
    if (auto ok = model.add_resource(std::move(r)); !ok) return ok;
  }
  if (side->state().full_hand) {
    // Its presence is what counts.
    if (auto ok = model.add_resource(firmware_resource("full_hand_upgrade", 206, 0, Access::Get)); !ok) return ok;
  }
  return {};
}

}  // namespace zarn::sim
