#pragma once
// The firmware side's state, shared by the files that each run one behaviour of it: firmware_side.cpp (fitting,
// slots, power cycles, the version details), firmware_upgrade.cpp (erase, chunks, verification, reboot),
// firmware_bundle.cpp (the ZH2's bundle target and node phase) and firmware_rollback.cpp (the ZH2's rollback and
// health codes). Everything is guarded by `mu`; the simulator's loop drives the timelines through tick().

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "resource_row.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"

namespace zarn::sim {

inline constexpr std::uint32_t kJointNodes = 0x00F7BDEF;   // positions 0-3 of every finger
inline constexpr std::uint32_t kTactileNodes = 0x01084210;  // position 4 of every finger
inline constexpr std::uint32_t kAllNodes = 0x01FFFFFF;
inline constexpr std::uint32_t kMagicBitmap = 0xFFFFFFFF;

// Upgrade error codes the device reports.
namespace upgrade_error {
inline constexpr std::uint16_t kTooLarge = 3, kInvalidOffset = 4, kInvalidState = 8, kEraseFailed = 9,
                               kNodeFailed = 12, kWrongProduct = 13, kJointsOffline = 14, kTactilePartial = 15,
                               kNodeOffline = 18;
}

// The node records of "slave_upgrade_status" and "slave_upgrade_error": a 4-byte head (global state, total, done,
// failed), then 6 bytes per node (bus = finger, node = position 1-5, status, 0, error code u16 LE).
struct NodeTable {
  static constexpr std::uint8_t kRunning = 1, kDone = 2, kFailed = 0xF0;
  struct Record {
    std::uint8_t bit = 0;
    std::uint8_t status = 0;
    std::uint16_t code = 0;
  };
  std::uint8_t global = 0;  // 0 nothing running, 1 running, 3 finished, 4 failed
  std::vector<Record> records;

  std::vector<std::uint8_t> bytes() const;
};

struct FirmwareSide::State {
  using Clock = std::chrono::steady_clock;
  using Status = core::schemas::UpgradeStatusResponse;
  using Inner = core::schemas::UpgradeStateInner;

  State(Simulator& sim, FirmwareSetup setup);

  Simulator& sim;
  DeviceModel& model;
  const DeviceType type;
  const bool full_hand;
  mutable std::mutex mu;
  FirmwareTimings timings;

  // ---- Slots ----
  struct Slot {
    std::array<std::uint8_t, 3> version{};
    bool verified = true;
  };
  struct Slots {
    std::uint8_t active = 0;
    std::array<Slot, 2> slot;
    Slot& other() { return slot[active ^ 1]; }
    const Slot& current() const { return slot[active]; }
    SlotsView view() const;
    // 11 bytes: the active slot, the eight bytes a switch leaves alone, a per-slot byte each (3: verified).
    std::vector<std::uint8_t> detail(std::span<const std::uint8_t, 8> constant) const;
  };
  Slots master;
  std::array<std::uint8_t, 8> master_constant{};
  std::array<Slots, 25> nodes;  // a ZH2's, by node bit
  std::array<std::uint8_t, 3> hardware{};

  // ---- Power ----
  // What a power cycle that the firmware side starts does when the power goes.
  struct Boot {
    std::optional<std::chrono::milliseconds> off_for;  // none: never back
    bool switch_master = false;
    std::uint32_t switch_nodes = 0;
    bool restart = false;   // the master rollback's restart: health_status reads the after-restart codes
    bool keep_run = false;  // the upgrade goes on (an erase that drops the session)
  };
  std::optional<std::pair<Clock::time_point, Boot>> pending_power;
  Clock::time_point booted_at{};
  bool restarted = false;
  std::size_t health_reads = 0;  // reads of the current health script

  // ---- Upgrade ----
  Status status;
  bool silent = false;  // upgrade_status goes unanswered
  Clock::time_point step_start{};
  std::uint32_t total = 0;
  std::vector<std::uint8_t> flash;  // what the inactive slot holds
  std::uint32_t received = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_chunk;  // offset, size
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> chunk_sizes;  // of every chunk taken since the last Prepare
  bool reply_dropped = false;
  bool erase_dropped = false;
  std::optional<ImageInfo> image;  // verified

  // ---- Bundle (ZH2) ----
  struct Target {
    std::uint32_t nodes = 0;  // selected node bits
    bool upgrade_self = true;
  };
  Target target;
  std::vector<std::uint8_t> node_queue;  // node bits still to take the image
  std::uint32_t node_targets = 0;        // the node bits the image went to
  bool node_phase = false;
  NodeTable upgrade_table;               // served as slave_upgrade_error

  // ---- Rollback (ZH2) ----
  NodeTable rollback_table;  // served as slave_upgrade_status
  std::vector<std::uint8_t> rollback_queue;
  Clock::time_point rollback_step{};
  std::uint32_t switched = 0;  // slave_rollback_status: every node switch recorded
  std::array<std::optional<Clock::time_point>, 25> offline_until{};  // a switched node away from node_online

  // ---- Behaviours (the caller holds mu) ----
  FirmwareFaults faults() const { return sim.faults().firmware; }
  void power_cycle(Clock::time_point now, Boot boot);
  std::optional<Clock::time_point> tick(Clock::time_point now);
  void fail(std::uint16_t code);
  void reset_run();
  bool zh2() const { return type == DeviceType::Zh2; }
  std::uint32_t fitted_nodes() const;           // node_online as stored
  std::uint32_t online_nodes(Clock::time_point now) const;  // and as a host reads it
  std::uint32_t offline_mask(Clock::time_point now) const;

  // firmware_upgrade.cpp
  WriteResult on_control(std::span<const std::uint8_t> value);
  WriteResult on_data(std::span<const std::uint8_t> value);
  void tick_upgrade(Clock::time_point now);
  void verified(Clock::time_point now);
  void reboot_into_image(Clock::time_point now);
  // firmware_bundle.cpp
  WriteResult on_bundle_target(std::span<const std::uint8_t> value);
  // Starts the node phase of a verified bundle; false when no node needs the image.
  bool start_node_phase(Clock::time_point now);
  void tick_nodes(Clock::time_point now);
  // firmware_rollback.cpp
  WriteResult on_slave_rollback(std::span<const std::uint8_t> value);
  WriteResult on_master_rollback(std::span<const std::uint8_t> value);
  void tick_rollback(Clock::time_point now);
  std::uint8_t health_code(Clock::time_point now);
  std::vector<std::uint8_t> slave_version() const;
};

// A resource of the firmware side on the device node.
inline Resource firmware_resource(std::string_view path, std::uint16_t id, std::uint16_t schema, Access access) {
  return resource_row(path, id, schema, access);
}

// Four bytes of a command payload as a little-endian u32 (a node bitmap).
inline std::uint32_t u32_le(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The bytes of a postcard byte list (the SET payloads of the byte resources); none when it is not one.
std::optional<std::vector<std::uint8_t>> byte_list(std::span<const std::uint8_t> value);
// A postcard byte list of these bytes (the GET payloads of the byte resources).
std::vector<std::uint8_t> as_byte_list(std::span<const std::uint8_t> bytes);

// Fits the ZH2's bundle and rollback resources (firmware_bundle.cpp, firmware_rollback.cpp).
std::expected<void, std::string> add_bundle_resources(DeviceModel& model, const std::shared_ptr<FirmwareSide>& side);
std::expected<void, std::string> add_rollback_resources(DeviceModel& model, const std::shared_ptr<FirmwareSide>& side);

}  // namespace zarn::sim
