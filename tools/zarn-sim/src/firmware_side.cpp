// The firmware side as a whole (firmware.hpp): its fitting and resources, its slots, the power cycles it starts
// and its timelines on the simulator's loop.
#include <bit>
#include <map>

#include "firmware_state.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

using namespace std::chrono_literals;

// Fits a simulated firmware side onto a device and keeps its state moving. fit_firmware creates
// the shared state, adds the resources whose handlers lock mu and call into it, and registers a
// ticker that drives pending power cycles, the upgrade and the rollback. Versions live in pairs of
// slots, and a power cycle is where a requested slot switch takes place. A registry of weak
// pointers, keyed by model address, lets fitted_firmware find the side again.
std::mutex firmware_registry_mu;
std::map<const DeviceModel*, std::weak_ptr<FirmwareSide>>& firmware_registry() {
  static std::map<const DeviceModel*, std::weak_ptr<FirmwareSide>> r;
  return r;
}

// The version the other slot holds when the device leaves the factory: one minor release back.
std::array<std::uint8_t, 3> backup_of(std::array<std::uint8_t, 3> v) {
  // For example 2.3.4 gives 2.2.0 and 2.0.5 gives 1.0.0; 0.0.x has nothing earlier and is returned
  // unchanged.
  if (v[1] > 0) return {v[0], static_cast<std::uint8_t>(v[1] - 1), 0};
  if (v[0] > 0) return {static_cast<std::uint8_t>(v[0] - 1), 0, 0};
  return v;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> byte_list(std::span<const std::uint8_t> value) {
  auto bytes = core::deserialize_postcard<std::vector<std::uint8_t>>(value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::uint8_t> as_byte_list(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), out);
  return out;
}

// The done and failed counts are worked out from the records at each call, so they cannot drift
// from them. A full table of 25 nodes takes 4 + 25 * 6 = 154 bytes.
std::vector<std::uint8_t> NodeTable::bytes() const {
  std::uint8_t done = 0, failed = 0;
  for (const Record& r : records) {
    done += r.status == kDone;
    failed += r.status == kFailed;
  }
  std::vector<std::uint8_t> out{global, static_cast<std::uint8_t>(records.size()), done, failed};
  for (const Record& r : records) {
    // Bit 7 becomes finger 1, position 3, as positions count from 1. Code 12 goes out low byte
    // first, as 12, 0.
    out.insert(out.end(), {static_cast<std::uint8_t>(r.bit / 5), static_cast<std::uint8_t>(r.bit % 5 + 1), r.status,
                           0, static_cast<std::uint8_t>(r.code), static_cast<std::uint8_t>(r.code >> 8)});
  }
  return out;
}

SlotsView FirmwareSide::State::Slots::view() const {
  return {active, {slot[0].version, slot[1].version}, {slot[0].verified, slot[1].verified}};
}

std::vector<std::uint8_t> FirmwareSide::State::Slots::detail(std::span<const std::uint8_t, 8> constant) const {
  std::vector<std::uint8_t> out(11);
  out[0] = active;
  std::ranges::copy(constant, out.begin() + 1);
  // Bytes 9 and 10 follow the slot index, not the active slot, so a switch changes byte 0 alone.
  for (std::size_t i = 0; i < slot.size(); ++i) out[9 + i] = slot[i].verified ? 3 : 0;
  return out;
}

FirmwareSide::State::State(Simulator& s, FirmwareSetup setup)
    : sim(s), model(s.model()), type(s.model().identity().type), full_hand(setup.full_hand_upgrade),
      timings(setup.timings) {
  const Identity id = model.identity();
  hardware = id.hardware;
  // Slot 0 is active at first and holds the model's firmware. The older version in slot 1 counts
  // as verified, so a rollback works before any upgrade.
  master.slot = {Slot{id.firmware, true}, Slot{backup_of(id.firmware), true}};
  std::uint8_t sn_sum = 0;
  // A hash modulo 256 that depends on character order: "AB" gives 65, then 65 * 31 + 66 = 2081,
  // which leaves 33.
  for (char c : id.sn) sn_sum = static_cast<std::uint8_t>(sn_sum * 31 + static_cast<std::uint8_t>(c));
  master_constant = {'M', static_cast<std::uint8_t>(type), hardware[0], hardware[1], hardware[2], sn_sum, 0x5A, 0xA5};
  // Every node starts with the same two versions as the main controller.
  for (Slots& n : nodes) n = master;
}

std::uint32_t FirmwareSide::State::fitted_nodes() const {
  // Reads the stored value, not on_read: on a ZH2 that handler locks mu, which is already held
  // here, and calls online_nodes, which leads back to this function. A missing or undecodable
  // value counts as no nodes.
  const auto r = model.resource(topic::kNodeOnline);
  if (!r) return 0;
  auto v = core::deserialize_postcard<std::uint32_t>(r->value);
  return v ? *v & kAllNodes : 0;
}

std::uint32_t FirmwareSide::State::offline_mask(Clock::time_point now) const {
  const FirmwareFaults f = faults();
  std::uint32_t mask = f.nodes_offline;
  for (std::size_t bit = 0; bit < offline_until.size(); ++bit) {
    // A node is away until its own deadline passes, or for as long as nodes_stay_offline is set if
    // it has ever switched.
    const bool away = (offline_until[bit] && now < *offline_until[bit]) || (f.nodes_stay_offline && (switched >> bit & 1));
    if (away) mask |= 1u << bit;
  }
  return mask;
}

std::uint32_t FirmwareSide::State::online_nodes(Clock::time_point now) const {
  return fitted_nodes() & ~offline_mask(now);
}

// Clears what one upgrade run gathers. The status, target, chunk_sizes and upgrade_table survive,
// so a host can still read how a failed run ended.
void FirmwareSide::State::reset_run() {
  silent = false;
  total = 0;
  received = 0;
  flash.clear();
  last_chunk.reset();
  blocks = 0;
  reply_dropped = false;
  erase_dropped = false;
  image.reset();
  node_queue.clear();
  node_targets = 0;
  node_phase = false;
}

void FirmwareSide::State::fail(std::uint16_t code) {
  // The progress reached is carried into the failed status.
  status = {Inner::Failed, status.progress, code};
  reset_run();
}

void FirmwareSide::State::power_cycle(Clock::time_point now, Boot boot) {
  const FirmwareFaults f = faults();
  // A switch to an unverified slot is skipped silently, and the device comes back on the slot it
  // had.
  if (boot.switch_master && master.other().verified) master.active ^= 1;
  for (std::size_t bit = 0; bit < nodes.size(); ++bit) {
    if ((boot.switch_nodes >> bit & 1) && nodes[bit].other().verified) nodes[bit].active ^= 1;
  }
  if (f.hardware_after_reboot) hardware = *f.hardware_after_reboot;
  // Has to follow the switches and the hardware override, so that the model reports what is active
  // after the reboot.
  model.set_versions(master.current().version, hardware);
  // With keep_run the status, the target and the data received so far outlive the power loss.
  if (!boot.keep_run) {
    status = {};
    reset_run();
    target = {};
  }
  if (boot.restart) {
    restarted = true;
    // The after-restart health script is read from its first entry.
    health_reads = 0;
  }
  // This is the moment the device is back, not the moment the power goes; the health settling time
  // counts from here.
  booted_at = boot.off_for ? now + *boot.off_for : Clock::time_point::max();
  sim.power_off(boot.off_for);
}

std::optional<FirmwareSide::State::Clock::time_point> FirmwareSide::State::tick(Clock::time_point now) {
  if (pending_power && now >= pending_power->first) {
    const Boot boot = pending_power->second;
    // Boot is copied out before the reset, which destroys the stored one.
    pending_power.reset();
    power_cycle(now, boot);
  }
  // The timelines run after a due power cycle, so they work on the slots and run state it leaves
  // behind.
  tick_upgrade(now);
  tick_rollback(now);
  const bool busy = pending_power || status.state == Inner::Erasing || status.state == Inner::Upgrading ||
                    !rollback_queue.empty() || std::ranges::any_of(offline_until, [](const auto& t) { return t.has_value(); });
  if (!busy) return std::nullopt;
  // While something is pending the next call is requested 5 ms ahead; when idle, no time is
  // requested.
  return now + 5ms;
}

FirmwareSide::FirmwareSide(std::unique_ptr<State> state) : state_(std::move(state)) {}
FirmwareSide::~FirmwareSide() = default;

std::string FirmwareSide::apply(std::string_view text) {
  std::lock_guard lock(state_->mu);
  // The switch is applied to copies of the faults and timings, and they are stored only on
  // success, so a rejected text changes neither.
  Faults f = state_->sim.faults();
  FirmwareTimings t = state_->timings;
  if (auto ok = apply_firmware_switch(text, f.firmware, t); !ok) return "error: " + ok.error();
  state_->timings = t;
  state_->sim.set_faults(std::move(f));
  return "ok";
}

FirmwareTimings FirmwareSide::timings() const {
  std::lock_guard lock(state_->mu);
  return state_->timings;
}

core::schemas::UpgradeStatusResponse FirmwareSide::status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

std::vector<std::uint32_t> FirmwareSide::chunk_sizes() const {
  std::lock_guard lock(state_->mu);
  return state_->chunk_sizes;
}

SlotsView FirmwareSide::master() const {
  std::lock_guard lock(state_->mu);
  return state_->master.view();
}

SlotsView FirmwareSide::node(std::size_t bit) const {
  std::lock_guard lock(state_->mu);
  // at() throws std::out_of_range for a bit of 25 or more.
  return state_->nodes.at(bit).view();
}

std::shared_ptr<FirmwareSide> fitted_firmware(const DeviceModel& model) {
  std::lock_guard lock(firmware_registry_mu);
  const auto it = firmware_registry().find(&model);
  return it == firmware_registry().end() ? nullptr : it->second.lock();
}

std::expected<std::shared_ptr<FirmwareSide>, std::string> fit_firmware(Simulator& sim, FirmwareSetup setup) {
  if (fitted_firmware(sim.model())) return std::unexpected("the firmware side is fitted already");
  auto side = std::make_shared<FirmwareSide>(std::make_unique<FirmwareSide::State>(sim, setup));
  DeviceModel& model = sim.model();
  // Wraps a State member function as a write handler that takes mu first. Its copy of `side` keeps
  // the state alive as long as the resource exists.
  auto locked = [side](auto f) {
    return [side, f](std::span<const std::uint8_t> value) {
      std::lock_guard lock(side->state().mu);
      return (side->state().*f)(value);
    };
  };
  using S = FirmwareSide::State;
  Resource control = firmware_resource("upgrade_control", 200, *core::schemas::schema_id_of<core::schemas::UpgradeControlRequest>(),
                          Access::Set);
  control.on_write = locked(&S::on_control);
  Resource data = firmware_resource("upgrade_data", 201, *core::schemas::schema_id_of<core::schemas::UpgradeDataRequest>(), Access::Set);
  data.on_write = locked(&S::on_data);
  Resource status = firmware_resource("upgrade_status", 202, *core::schemas::schema_id_of<core::schemas::UpgradeStatusResponse>(),
                         Access::Get | Access::Sub);
  status.native_hz = 50;
  status.on_read = [side]() -> std::expected<std::vector<std::uint8_t>, core::StatusCode> {
    std::lock_guard lock(side->state().mu);
    // While silent is set a read fails with InternalError, although the status itself goes on
    // being updated.
    if (side->state().silent) return std::unexpected(core::StatusCode::InternalError);
    std::vector<std::uint8_t> out;
    core::serialize_postcard(side->state().status, out);
    return out;
  };
  // The polling tolerance hosts may negotiate, served raw (no schema id).
  Resource capability = firmware_resource("upgrade_capability", 203, 0, Access::Get);
  core::serialize_postcard(core::schemas::UpgradeCapability{1, model.identity().type == DeviceType::Zh2 ? 5u : 3u},
                           capability.value);
  for (Resource r : {control, data, status, capability}) {
    if (auto ok = model.add_resource(std::move(r)); !ok) return std::unexpected(ok.error());
  }
  // The bundle, rollback and node resources exist on a ZH2 only.
  if (model.identity().type == DeviceType::Zh2) {
    if (auto ok = add_bundle_resources(model, side); !ok) return std::unexpected(ok.error());
    if (auto ok = add_rollback_resources(model, side); !ok) return std::unexpected(ok.error());
  }
  // The ticker takes mu as the handlers do, so a tick and a host's write cannot interleave.
  sim.add_ticker([side](FirmwareSide::State::Clock::time_point now) {
    std::lock_guard lock(side->state().mu);
    return side->state().tick(now);
  });
  std::lock_guard lock(firmware_registry_mu);
  // Stored as a weak pointer: the ticker and the resource handlers are what hold the side.
  firmware_registry()[&model] = side;
  return side;
}

}  // namespace zarn::sim
