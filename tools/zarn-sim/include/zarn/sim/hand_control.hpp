#pragma once
// The control side of a simulated ZH2: whether its 20 joint motors are enabled, its per-joint parameters
// ("control_mode", "effort_limit", "mit_params"), the triggers ("motor_enable", "motor_disable",
// "emergency_stop", "clear_fault") and what it does with "joint_command".
//
// Disabled (at start), the hand runs its idle open-and-close cycle and ignores joint_command; the first enable ends
// the cycle for good. Enabled in control mode 1 a joint follows its commands, clamped into the hand's joint-limit
// table (each clamped command is counted); in another mode it holds. A disable or an emergency stop holds the
// present posture and disables. Each realtime_stream entry reports status word 0x0002 while Enabled and 0x0001
// otherwise, and a motor current that follows the MIT torque
//   effort_cmd + kp * (q_cmd - q) + kd * (qd_cmd - qd), bounded by the joint's effort limit.
// Its frames carry the frame id "r_wrist" or "l_wrist" by side.
//
// Switches make it misbehave as a test needs (each also a start option --NAME and a control line "NAME VALUE"):
//   auto hand = fitted_hand_control(model);   // every ZH2 has one
//   hand->apply("refuse-disable", "2");       // the next two disables are refused

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/status.hpp"
#include "zarn/sim/live_data.hpp"

namespace zarn::sim {

class DeviceModel;
struct Resource;

struct HandSwitch {
  std::string_view name;
  std::string_view value;  // its placeholder; empty for a flag
  std::string_view help;
};
// Every switch of the hand control, in the order --help lists them.
std::span<const HandSwitch> hand_control_switches();

class HandControl {
 public:
  HandControl(bool right_hand, std::uint64_t seed);
  ~HandControl();
  HandControl(const HandControl&) = delete;
  HandControl& operator=(const HandControl&) = delete;

  // One switch by name with its value (empty for a flag): "ok", or "error: " and what is wrong.
  std::string apply(std::string_view name, std::string_view value);

  // Commands that asked for a position outside the joint-limit table and were clamped into it.
  std::uint64_t out_of_limit_commands() const;
  bool enabled() const;
  // Every trigger written, in order: "motor_enable", "motor_disable", "emergency_stop", "clear_fault", each with
  // " refused" when the hand refused it.
  std::vector<std::string> trigger_log() const;
  // The next realtime_stream samples are these frames, as they are (headers included), one per sample.
  void script_frames(std::vector<core::schemas::RealtimeStreamFrame> frames);

  // ---- The device side, for the live data and the resource table ----
  std::vector<std::uint8_t> realtime_sample(LiveData::Time t, std::uint32_t seq);
  // Whether a realtime_stream sample is sent at all (not while the stream is paused).
  bool streaming(LiveData::Time t);
  // Data written to one of the control paths; none for a path that is not one.
  std::optional<core::StatusCode> receive(std::string_view path, std::span<const std::uint8_t> bytes,
                                          LiveData::Time t);
  // What a GET of a parameter answers.
  std::expected<std::vector<std::uint8_t>, core::StatusCode> read_parameter(std::string_view path) const;
  void set_joint_error_code(std::uint8_t node, std::uint16_t code);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The parameter rows of a ZH2's table served by its hand control.
void serve_hand_parameters(std::vector<Resource>& rows, const std::shared_ptr<HandControl>& control);

// The hand control of a ZH2 model; null for the other families.
std::shared_ptr<HandControl> fitted_hand_control(const DeviceModel& model);

}  // namespace zarn::sim
