// The upgrade of one device's main controller: prepare and erase, the chunks, the verification and the reboot
// into the slot just written (firmware.hpp); a ZH2's nodes join in through firmware_bundle.cpp.
#include <algorithm>

#include "firmware_state.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

using Clock = std::chrono::steady_clock;
using core::StatusCode;
using core::schemas::UpgradeAction;
using core::schemas::UpgradeStateInner;

// 16 MiB, that is 16777216 bytes. An image of exactly that size is accepted.
constexpr std::uint32_t kSlotCapacity = 16u << 20;  // the largest image a slot takes

// How much of a step is done, rounded down: 150 ms of 300 gives 50 and 299 ms gives 99. A duration
// of zero counts as done, which also avoids dividing by it. The clamp comes before the cast, as
// 900 ms of 300 gives 300, too much for a byte.
std::uint8_t percent(Clock::duration elapsed, std::chrono::milliseconds whole) {
  if (whole.count() <= 0) return 100;
  const auto p = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * 100 / whole.count();
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(p, 0, 100));
}

}  // namespace

// Prepare leaves the switch and is carried out below it; None changes nothing. Once Rebooting
// shows, neither Cancel nor Prepare is taken. Cancel does work during Upgrading, while Prepare is
// refused there.
WriteResult FirmwareSide::State::on_control(std::span<const std::uint8_t> value) {
  auto request = core::deserialize_postcard<core::schemas::UpgradeControlRequest>(value);
  if (!request) return {StatusCode::DeserializeFailed, {}};
  const auto state = status.state;
  switch (request->action) {
    case UpgradeAction::None:
      return {};
    case UpgradeAction::Cancel:
      if (state == UpgradeStateInner::Rebooting) return {StatusCode::DeviceBusy, {}};
      status = {};
      reset_run();
      return {};
    case UpgradeAction::Prepare:
      break;
  }
  if (state == UpgradeStateInner::Upgrading || state == UpgradeStateInner::Rebooting) return {StatusCode::DeviceBusy, {}};
  if (request->total_size == 0) return {StatusCode::InvalidArgument, {}};
  // The run is reset after the checks, so a refused Prepare leaves the upgrade in progress as it
  // was.
  reset_run();
  chunk_sizes.clear();
  if (request->total_size > kSlotCapacity) {
    // An oversized image is not refused in the reply to this write, as a size of zero is. The
    // error goes through fail() instead.
    fail(upgrade_error::kTooLarge);
    return {};
  }
  // The erase takes the other slot's old image with it (a ZH2 bundle for its nodes only leaves the master's).
  if (!zh2() || target.upgrade_self) master.other() = Slot{{}, false};
  total = request->total_size;
  // Flash starts out as 0xFF, so a block dropped by lose-block leaves a gap of 0xFF for the
  // verification. Its size is the total, which on_data relies on for its bounds.
  flash.assign(total, 0xFF);
  status = {UpgradeStateInner::Erasing, 0, std::nullopt};
  // tick_upgrade measures the erase from here, so the time must be set along with the state.
  step_start = Clock::now();
  return {};
}

WriteResult FirmwareSide::State::on_data(std::span<const std::uint8_t> value) {
  auto chunk = core::deserialize_postcard<core::schemas::UpgradeDataRequest>(value);
  if (!chunk) return {StatusCode::DeserializeFailed, {}};
  const auto size = static_cast<std::uint32_t>(chunk->data.size());
  // The last chunk sent again, its reply having been lost: taken as it was, whatever came since.
  if (last_chunk && last_chunk->first == chunk->offset && last_chunk->second == size) {
    if (status.state == UpgradeStateInner::Receiving) std::ranges::copy(chunk->data, flash.begin() + chunk->offset);
    return {};
  }
  if (status.state != UpgradeStateInner::Ready && status.state != UpgradeStateInner::Receiving) {
    return {StatusCode::InvalidArgument, {}};
  }
  // Chunks must come without gaps or overlap: with 2048 bytes received, the next offset has to be
  // 2048. Anything else fails the whole upgrade, not just this write.
  if (chunk->offset != received) {
    fail(upgrade_error::kInvalidOffset);
    return {StatusCode::InvalidArgument, {}};
  }
  // Added in 64 bits so that the sum cannot wrap. Past this check offset + size lies within flash,
  // and the copy below needs no check of its own.
  if (std::uint64_t{received} + size > total) {
    fail(upgrade_error::kTooLarge);
    return {StatusCode::InvalidArgument, {}};
  }
  const FirmwareFaults f = faults();
  // Numbers the accepted chunks from 0 for the block faults. A repeat of the last chunk returned
  // earlier and uses up no number.
  const std::uint32_t block = blocks++;
  // The chunk covers offset up to but not including offset + size: with 1024 bytes at 4096, N =
  // 5000 hits and N = 5120 belongs to the next chunk. Nothing is stored, and the reply is lost
  // with the power.
  if (f.power_loss_at && *f.power_loss_at >= chunk->offset && *f.power_loss_at < chunk->offset + size) {
    pending_power = {Clock::now(), Boot{timings.reboot}};
    return {StatusCode::Success, {}, true};
  }
  // An unset lose_block compares unequal to any number, so without the fault each block is stored.
  if (f.lose_block != block) std::ranges::copy(chunk->data, flash.begin() + chunk->offset);
  // Flips the middle byte: for 1024 bytes at 2048 that is byte 2560. The size test matters for an
  // empty chunk at the very end, where the index would lie past flash.
  if (f.corrupt_block == block && size > 0) flash[chunk->offset + size / 2] ^= 0xFF;
  // A lost or corrupted block counts as received too, so the host sees normal progress until the
  // verification.
  received += size;
  chunk_sizes.push_back(size);
  last_chunk = {chunk->offset, size};
  status = {UpgradeStateInner::Receiving, static_cast<std::uint8_t>(std::uint64_t{received} * 100 / total), std::nullopt};
  const bool drop = f.drop_block_reply == block && !reply_dropped;
  reply_dropped = reply_dropped || drop;
  if (chunk->is_last) {
    if (f.idle_after_last) {
      status = {};
    } else if (f.silent_after_last) {
      // Nothing answers while it works on, then it restarts on the slot it had.
      silent = true;
      pending_power = {Clock::now() + timings.write, Boot{timings.reboot}};
    } else {
      status = {UpgradeStateInner::Upgrading, 0, std::nullopt};
      step_start = Clock::now();
    }
  }
  return {StatusCode::Success, {}, drop};
}

// Moves along the two states that run on time, Erasing and Upgrading; the others wait for a write
// or for the pending power event.
void FirmwareSide::State::tick_upgrade(Clock::time_point now) {
  const FirmwareFaults f = faults();
  switch (status.state) {
    case UpgradeStateInner::Erasing: {
      const std::uint8_t p = percent(now - step_start, timings.erase);
      // Ticks may step over exactly 50, hence >=, and erase_dropped keeps the later ticks from
      // dropping the links again. The code then goes on, so the erase keeps its own clock.
      if (f.erase_drops_session && !erase_dropped && p >= 50) {
        erase_dropped = true;
        power_cycle(now, Boot{timings.erase_drop, false, 0, false, true});
      }
      // Progress stops at 99 until the state itself changes. With erase-never-ready it stays
      // there, and that fault wins over erase-fails when both are set.
      if (p < 100 || f.erase_never_ready) {
        status.progress = std::min<std::uint8_t>(p, 99);
      } else if (f.erase_fails) {
        fail(upgrade_error::kEraseFailed);
      } else {
        status = {UpgradeStateInner::Ready, 0, std::nullopt};
      }
      return;
    }
    case UpgradeStateInner::Upgrading: {
      if (node_phase) {
        tick_nodes(now);
        return;
      }
      const std::uint8_t p = percent(now - step_start, timings.write);
      // Without the test of pending_power, each further tick would set the moment of the power
      // loss anew.
      if (f.power_loss_writing && p >= 50 && !pending_power) {
        pending_power = {now, Boot{timings.reboot}};
        return;
      }
      if (f.stuck_upgrading) {
        status.progress = std::min<std::uint8_t>(p, 50);
        return;
      }
      status.progress = std::min<std::uint8_t>(p, 99);
      if (p >= 100) verified(now);
      return;
    }
    default:
      return;
  }
}

// The image is written: checked as the device checks it, then booted (or, for a ZH2, handed to its nodes first).
void FirmwareSide::State::verified(Clock::time_point now) {
  if (faults().bad_image) {
    fail(2);
    return;
  }
  auto info = verify_firmware_image(flash, type);
  if (!info) {
    fail(info.error());
    return;
  }
  // Kept before the next steps, because reboot_into_image reads the version from it.
  image = *info;
  const bool self = !zh2() || target.upgrade_self;
  if (self) master.other() = Slot{info->version, true};
  // When this returns true the nodes go first, and the reboot is not started from here.
  if (zh2() && start_node_phase(now)) return;
  reboot_into_image(now);
}

void FirmwareSide::State::reboot_into_image(Clock::time_point now) {
  const FirmwareFaults f = faults();
  const bool self = !zh2() || target.upgrade_self;
  // A ZH2 with no nodes to switch, and a master that is left out or already runs the image's
  // version, has nothing to reboot for and goes straight to Completed.
  const bool nothing_new = zh2() && node_targets == 0 && (!self || master.current().version == image->version);
  if (f.completed_without_reboot || nothing_new) {
    status = {UpgradeStateInner::Completed, 100, std::nullopt};
    reset_run();
    return;
  }
  status = {UpgradeStateInner::Rebooting, 100, std::nullopt};
  // A reboot that never comes back switches nothing anybody could see.
  const bool switch_master =
      self && !f.reboot_never_returns && (!zh2() || master.current().version != image->version);
  Boot boot{f.reboot_never_returns ? std::nullopt : std::optional(timings.reboot), switch_master,
            f.reboot_never_returns ? 0 : node_targets};
  // Rebooting stays visible for timings.rebooting before the power goes; boot then says how long
  // the device is away, with nullopt for good.
  pending_power = {now + timings.rebooting, boot};
}

}  // namespace zarn::sim
