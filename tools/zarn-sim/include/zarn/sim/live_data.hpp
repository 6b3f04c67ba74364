#pragma once
// What the simulated device measures and how it moves: the payloads of its topics, sample by sample, and
// what it does with the data the host writes to it. One implementation per device family:
//   ZG1 glove  a hand that opens and closes inside the glove: EMF raw frames that the host's solver turns into
//              the receiver poses of that hand, IMU samples of its palm and fingers, tactile frames whose
//              contact comes with a closed hand and goes with an open one;
//   ZH2, ZH1   a robot hand that opens and closes on its own until the host commands it, then follows the
//              commands within its joint limits.
// Everything moves deterministically from the seed and the device's clock (no wall time, no global random).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/core/status.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/sensor_faults.hpp"
#include "zarn/sim/glove_truth.hpp"
#include "zarn/sim/tactile_mode.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sim {

struct Identity;
class HandControl;

class LiveData {
 public:
  // When a sample is taken: the device time its header and stream prefix carry, and the device's own
  // monotonic time since boot in seconds, on which the motion runs.
  struct Time {
    std::uint64_t device_us = 0;
    double since_boot_s = 0;
  };

  virtual ~LiveData() = default;

  // The payload of topic `path`'s sample number `seq` (counted per stream from 0), or none when the device
  // has no such topic.
  virtual std::optional<std::vector<std::uint8_t>> sample(std::string_view path, Time t, std::uint32_t seq) = 0;

  // Data the host wrote to `path`, by SET or on a stream it publishes. Success when the device takes it; a
  // path without live behaviour takes anything (the model stores SET values itself).
  virtual core::StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time t);

  // A glove's hand at that time since boot; none for the other families.
  virtual std::optional<GloveTruth> glove_truth(double since_boot_s) const;
  // A glove's true IMU mountings; none for the other families.
  virtual std::optional<ImuMountTruth> imu_mount_truth() const;

  // A glove's spatial calibration (the payload of `emf_spatial_calib_data`, which its EMF frames then follow)
  // and the damage done to its EMF frames; the other families ignore both.
  virtual void set_emf_spatial(EmfSpatialModel model);
  virtual void set_emf_degrade(EmfDegrade how);
  // A glove's receiver of that finger (thumb 0 ... pinky 4) reads noise for that long from its next EMF frame on.
  virtual void set_emf_dropout(std::size_t finger, double seconds);
  // A glove's broken EMF receivers and tactile pixels; a hand has none.
  virtual void set_sensor_faults(const SensorFaults& faults);
  // A ZH2's control side (hand_control.hpp); null for the other families.
  virtual std::shared_ptr<HandControl> hand_control() const;
  // A ZH2's per-node error code in its realtime_stream; the other families ignore it.
  virtual void set_joint_error_code(std::uint8_t node, std::uint16_t code);
  // A glove's tactile frames from the next one on; the other families ignore both.
  virtual void set_tactile_layout(TactileLayout layout);
  virtual void set_tactile_pattern(TactilePattern pattern);
  virtual void set_tactile_press(std::optional<TactilePress> press);
  // What a glove's wearer does: from the start (no clock given), or from the moment `now` gives on, which a glove
  // reads once the change is ready and returns. The other families refuse.
  virtual std::expected<Time, std::string> wear(const WearMode& mode, const std::function<Time()>& now);
};

// The live data of the identity's family.
// imu_mount_seed turns a glove's IMUs against their segments (0: not at all); hand_seed moves its wearer's hand
// away from the built-in one (0: not at all).
std::unique_ptr<LiveData> make_live_data(const Identity& identity, std::uint64_t seed, std::uint64_t imu_mount_seed = 0,
                                         std::uint64_t hand_seed = 0);

// The payload of the "sim/blob" topic that every device offers until the host publishes to it: a byte list
// (schema id 17) of 10240 bytes, 11 fragments on the wire, whose content depends on `seq` alone.
std::vector<std::uint8_t> default_blob(std::uint32_t seq);

// The example device's "test_sub" sample `seq`: raw bytes whose length cycles 0, 1, 7, 300, 2000.
std::vector<std::uint8_t> example_payload(std::uint32_t seq);

}  // namespace zarn::sim
