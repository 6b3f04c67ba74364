#pragma once
// The tactile modules on a ZH2's fingertips (the nodes "thumb" ... "pinky" that fit_fingertip_tactile adds), run
// as the device runs them. A status query is answered at once from the node's "tactile/tactile_state" (0 idle,
// 1 calibrating) and "tactile/tactile_type" (the sensor model: 1 on the thumb, 0 on the others). A calibrate
// command captures a new baseline: the node reports calibrating for the calibration time, then idle again.
// Switches make single fingers misbehave, as a test needs:
//
//   auto nodes = fitted_fingertip_tactile(model);   // after fit_fingertip_tactile(model)
//   nodes->apply("stuck=ring,pinky");               // or the control line: fingertip-tactile stuck=ring,pinky
//
// A value a test stores with DeviceModel::set_value pins that resource: the nodes no longer serve it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/core/status.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

class FingertipTactileNodes {
 public:
  // One switch, as the command line and the control line write it ("ok", or "error: " and what is wrong):
  //   calibrate-ms=<n>            how long a calibration started from now on runs, in milliseconds (default 300)
  //   stuck=<fingers>|none        these fingers never finish a calibration
  //   other-model=<fingers>|none  these fingers report the other model (the thumb 0, the others 1)
  //   refuse=<fingers>|none       these fingers refuse the calibrate command (status "Device busy")
  //   busy=<fingers>              a calibration is running on these fingers from now on, as one left running
  //                               before the host came; it ends after the calibration time (unless stuck)
  // <fingers>: finger names joined by commas. A list replaces the one that switch had.
  std::string apply(std::string_view text);

  // The device side of the node of finger 0 (thumb) to 4 (pinky).
  std::uint8_t state(std::size_t finger) const;
  std::uint8_t model(std::size_t finger) const;
  // Starts a calibration, or refuses it.
  core::StatusCode calibrate(std::size_t finger);

 private:
  using Clock = std::chrono::steady_clock;
  using Fingers = std::array<bool, 5>;

  mutable std::mutex mu_;
  std::chrono::milliseconds calibration_{300};
  Fingers stuck_{};
  Fingers other_model_{};
  Fingers refuse_{};
  // When the last calibration ends: it runs for the calibration time in force when it started.
  std::array<std::optional<Clock::time_point>, 5> ends_{};
};

// The nodes that fit_fingertip_tactile fitted to this model, or null.
std::shared_ptr<FingertipTactileNodes> fitted_fingertip_tactile(const DeviceModel& model);

// The switches for a help text: one line, without its newline.
std::string_view fingertip_tactile_switches_help();

}  // namespace zarn::sim
