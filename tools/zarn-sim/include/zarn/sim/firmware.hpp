#pragma once
// The firmware side of a simulated device: its two firmware slots and the upgrade that writes the other one, and
// for a ZH2 hand the bundle that also upgrades its 25 nodes (each with two slots of its own) and the rollback that
// switches nodes and main controller back to their other slot. It runs on the simulator's loop; every duration
// is a setting in milliseconds, every misbehaviour a switch (FirmwareFaults, faults.hpp).
//
//   auto fw = fit_firmware(*sim);                   // the resources below, on any device type
//   (*fw)->apply("erase-ms=50");                    // or the control line: upgrade erase-ms=50
//   (*fw)->apply("lose-block=3");                   // a fault; `clear` ends every fault
//
// Resources (every type): "upgrade_control" (SET UpgradeControlRequest), "upgrade_data" (SET UpgradeDataRequest),
// "upgrade_status" (GET and stream, UpgradeStatusResponse), "upgrade_capability" (GET, postcard {u16 version,
// u32 max_poll_failures}). A ZH2 adds "bundle_upgrade_control" (SET, 8 bytes: 2, u16 device type, u32 node
// bitmap, bool upgrade_self; reply "ok" or "nok"), "slave_upgrade_error", "slave_rollback_control" (SET 0x01 and
// a u32 bitmap), "slave_upgrade_status", "slave_rollback_status" (GET u32), "health_status" (GET, byte 0 the
// code), "master_rollback_control" (SET 0x01), "master_version_detail" (11 bytes) and "slave_version"
// (1 + 13 * count bytes); byte payloads travel as postcard byte lists. With `full_hand_upgrade` set it also lists
// "full_hand_upgrade" and accepts the node bitmap 0xFFFFFFFF.
//
// The upgrade: Prepare erases the inactive slot (Erasing with progress, then Ready); chunks must continue what was
// received (the last chunk sent again at its offset is taken; a gap fails with error 4, more than the prepared
// size with error 3) and report Receiving; the last chunk leads to Upgrading, the image's verification
// (firmware_image.hpp: error 2 or 13) and, for a ZH2, the selected nodes one after the other; then Rebooting and
// a reboot: links closed and discovery silent for the reboot time, then back on the same ports with a new session
// and the new slot active. Every failure and every power loss leaves the active slot and the version as they were.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/sim/faults.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

struct FirmwareTimings {
  std::chrono::milliseconds erase{300};          // Erasing until Ready
  std::chrono::milliseconds write{300};          // Upgrading: the image written and verified
  std::chrono::milliseconds rebooting{100};      // Rebooting reported before the power goes
  std::chrono::milliseconds reboot{1000};        // off: links closed, discovery silent
  std::chrono::milliseconds erase_drop{500};     // off during an erase that drops the session
  std::chrono::milliseconds slave_step{30};      // one ZH2 node upgraded or switched
  std::chrono::milliseconds node_offline{200};   // a switched node away from node_online
  std::chrono::milliseconds health_settle{300};  // health_status reads 0 after a boot
};

struct FirmwareSetup {
  bool full_hand_upgrade = false;  // a ZH2 that takes the all-nodes bitmap
  FirmwareTimings timings;
};

// One slot pair as the tests see it.
struct SlotsView {
  std::uint8_t active = 0;
  std::array<std::array<std::uint8_t, 3>, 2> versions{};
  std::array<bool, 2> verified{};
};

class FirmwareSide {
 public:
  struct State;
  explicit FirmwareSide(std::unique_ptr<State> state);
  ~FirmwareSide();

  // One switch of firmware_switches() ("ok", or "error: " and what is wrong). Faults go into the simulator's
  // Faults, durations stay here.
  std::string apply(std::string_view text);

  FirmwareTimings timings() const;
  core::schemas::UpgradeStatusResponse status() const;
  // The size of every chunk taken since the last Prepare, in order.
  std::vector<std::uint32_t> chunk_sizes() const;
  SlotsView master() const;
  SlotsView node(std::size_t bit) const;  // a ZH2's node bit 0-24

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Adds the resources above to the simulator's device and runs its firmware side. Once per simulator.
std::expected<std::shared_ptr<FirmwareSide>, std::string> fit_firmware(Simulator& sim, FirmwareSetup setup = {});
// What fit_firmware fitted to this model, or null.
std::shared_ptr<FirmwareSide> fitted_firmware(const DeviceModel& model);

// The switches: name, the form of the value (empty for a flag) and what it does; one line each in --help.
struct FirmwareSwitch {
  std::string_view name;
  std::string_view value;
  std::string_view help;
};
std::span<const FirmwareSwitch> firmware_switches();
// "name" or "name=value": sets a fault or a duration; the error names the switch or the bad value.
std::expected<void, std::string> apply_firmware_switch(std::string_view text, FirmwareFaults& faults,
                                                       FirmwareTimings& timings);

}  // namespace zarn::sim
