/*
 * Plays the device side of a robot hand's motor control: writes come in, change a shared state
 * under one mutex, and realtime frames are built from that state. Time arrives only with received
 * writes and frame requests, so a switch set between them that needs the hand's posture or the
 * clock is left pending, and the next call that carries a time settles it. Commands move the hand
 * only while it is enabled; parameters can be written in either state. Fault switches bend the
 * answers, the stream or the numbering without changing how a well-formed write is decoded.
 */
#include "zarn/sim/hand_control.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "live/hand_motion.hpp"
#include "live/noise.hpp"
#include "live/robot_hands.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {
namespace {

using core::StatusCode;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kJoints = live::kHandJoints;

constexpr std::uint32_t kStatusEnabled = 0x0002;   // low two bits 2: Enabled
constexpr std::uint32_t kStatusDisabled = 0x0001;  // switched on, not Enabled
constexpr std::uint8_t kPositionMode = 1;          // the control mode in which joints follow joint_command
// Motor current per unit of MIT torque: a joint pressed by the check's internal force draws well above noise, and
// the thumb's current steps up between the little finger's force stages by more than the check's minimum step
// (at 1.0 it stepped by about 0.037 A against a minimum of 0.05).
constexpr double kAmpsPerTorque = 2.0;

// The names are matched again by hand in HandControl::apply, so a switch added here also needs a
// branch there, or it is listed and then answered as unknown.
constexpr std::array<HandSwitch, 13> kSwitches{{
    {"stall", "FINGERS", "these fingers' joints hold their posture whatever is commanded (thumb,index,... or none)"},
    {"enabled-at-start", "", "the hand is Enabled from the start (another program enabled it)"},
    {"reenable-after", "MS", "another program enables the hand MS after each disable (0: never)"},
    {"refuse-disable", "N", "the next N motor_disable writes are refused"},
    {"refuse-estop", "", "emergency_stop writes are refused"},
    {"ack-disable-stay-enabled", "", "motor_disable is acknowledged but the hand stays Enabled"},
    {"refuse-get", "PARAM", "GETs of PARAM (control_mode, effort_limit, mit_params) are refused (none: all answer)"},
    {"refuse-set", "PARAM", "SETs of PARAM (control_mode, effort_limit, mit_params) are refused and change nothing (none: all are taken)"},
    {"readback-offset", "PARAM:DELTA", "GETs of PARAM read every value DELTA above what was written"},
    {"close-command-after", "N", "the device closes the joint_command stream after N more commands"},
    {"pause-stream", "MS", "realtime_stream is silent for MS from now"},
    {"frame-id", "TEXT", "realtime_stream frames carry this frame id"},
    {"seq", "repeat|skip|offset:N", "the next frame repeats the last number, skips one, or numbers move by N"},
}};

// Succeeds only when the whole text is the number: from_chars stops at the first character it
// can't use, so "12ms" leaves end short of the text's end and is refused. A minus sign is refused
// for unsigned types, and so is a value too large for T.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// strtod needs a terminated string, which a string_view doesn't promise, hence the copy. The
// finite test turns away "inf", "nan" and overflowing text such as "1e999".
bool parse_double(std::string_view text, double& out) {
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(out);
}

// Gates both the switches that take a PARAM and the rows that serve_hand_parameters binds.
// read_parameter treats whatever isn't one of its first two paths as mit_params, so a path added
// here needs its own branch there.
bool is_parameter(std::string_view path) {
  return path == topic::kControlMode || path == topic::kEffortLimit || path == topic::kMitParams;
}

// The hand's joint ranges held to the table the thumb-opposition check commands within; the idle cycle's poses
// kept inside them.
live::HandPoses zh2_poses() {
  live::HandPoses p = live::robot_hand_poses();
  const auto& table = live::zh2_joint_limits();
  for (std::size_t j = 0; j < kJoints; ++j) {
    p.limits[j] = table[j];
    // The poses must lie inside the replaced limits, since the old ones may have been wider: with
    // a lower limit of 0, an open pose of -0.1 becomes 0.
    p.open[j] = std::clamp(p.open[j], table[j].lower, table[j].upper);
    p.closed[j] = std::clamp(p.closed[j], table[j].lower, table[j].upper);
  }
  return p;
}

}  // namespace

std::span<const HandSwitch> hand_control_switches() { return kSwitches; }

// The methods here take no lock; each expects the caller to hold mu. The public HandControl
// methods take it once on entry, and as std::mutex isn't recursive they must not call one another.
struct HandControl::State {
  State(bool right, std::uint64_t seed)
      : motion(zh2_poses(), seed), seed(seed), frame_id(right ? "r_wrist" : "l_wrist") {
    // Mode 0 is not position mode, so a freshly enabled hand holds still under joint commands
    // until control_mode is written with 1 for the joints that should move.
    control_mode.fill(0);
    effort_limit.fill(1.5f);
    for (auto& g : gains) g = {2.0f, 0.05f};
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu;
  live::HandMotion motion;
  std::uint64_t seed;
  std::string frame_id;

  bool enabled = false;
  bool enable_pending = false;  // enabled from the next look at the hand on
  bool stall_pending = false;   // stalled joints take their posture at the next look
  std::optional<double> reenable_at;
  std::array<std::uint8_t, kJoints> control_mode{};
  std::array<float, kJoints> effort_limit{};
  std::array<core::schemas::MitParam, kJoints> gains{};
  // Its positions are the targets really taken up, after clamping and holding, not the ones
  // received; frame() measures the position error against them.
  core::schemas::JointCommandFrame command{};  // the last command followed
  std::array<bool, kJoints> stalled{};
  std::array<double, kJoints> stall_hold{};
  std::uint64_t out_of_limit = 0;
  // Sized 26 so that node numbers 1 to 25 index it directly; entry 0 belongs to no joint.
  std::array<std::uint16_t, 26> node_codes{};  // by node number

  // Switches
  std::uint64_t reenable_after_ms = 0;
  std::uint32_t refuse_disable = 0;
  bool refuse_estop = false;
  bool ack_disable_stay_enabled = false;
  // Used as a set: a path is refused when its key is present, and the bool isn't read. The
  // transparent std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, bool, std::less<>> refused_get;
  std::map<std::string, bool, std::less<>> refused_set;
  std::map<std::string, double, std::less<>> readback_offset;
  std::optional<std::uint32_t> commands_until_close;
  bool command_stream_closed = false;
  std::optional<std::uint64_t> pause_pending_ms;
  // Before any possible time, so the stream runs from the first look.
  double paused_until = -1;
  std::uint32_t seq_offset = 0;
  std::deque<core::schemas::RealtimeStreamFrame> scripted;
  std::vector<std::string> triggers;

  // What is due by time t: a switch that waited for the hand's present posture, a re-enable by the other
  // program. Under mu.
  void advance(double t) {
    // Enabling comes before the stall step, so that when both are pending the stall step finds the
    // hand enabled and a valid command to follow again.
    if (enable_pending) {
      enable_pending = false;
      enable(t);
    }
    if (stall_pending) {
      stall_pending = false;
      const auto now = motion.at(t);
      for (std::size_t j = 0; j < kJoints; ++j) {
        if (stalled[j]) stall_hold[j] = now.position[j];
      }
      // Following the last command again hands the new stall set to the motion at once rather than
      // at the next command. Joints newly stalled stop where they are, and the others carry on to
      // their stored targets. A joint just released stays at its held posture until a new command,
      // because that posture is what the stored command contains.
      if (enabled) follow(command, t);
    }
    if (reenable_at && t >= *reenable_at) {
      reenable_at.reset();
      enable(t);
    }
  }

  // Enabled, the motors hold the present posture until a command says otherwise (which ends the idle cycle).
  void enable(double t) {
    motion.hold(t);
    const auto now = motion.at(t);
    for (std::size_t j = 0; j < kJoints; ++j) {
      if (stalled[j]) stall_hold[j] = now.position[j];  // a stalled joint sticks where the motors took over
      // The command starts as the present posture with zero velocity and effort, so the first
      // torque after enabling comes from no position error; a stale command would show as a jump
      // in torque and current.
      command.joints[j] = {static_cast<float>(now.position[j]), 0.0f, 0.0f};
    }
    enabled = true;
  }

  void disable(double t) {
    motion.hold(t);
    enabled = false;
    // With 250 ms set, a disable at t = 10 s falls due at 10.25 s and takes effect at the first
    // advance() at or after that. Emergency stops come through here too, so they are followed by
    // the same re-enable.
    if (reenable_after_ms > 0) reenable_at = t + static_cast<double>(reenable_after_ms) / 1000.0;
  }

  // Follows a command: joints in position mode go to their commanded positions, clamped into the table; the
  // others, and stalled joints, hold.
  void follow(const core::schemas::JointCommandFrame& cmd, double t) {
    const auto& limits = motion.poses().limits;
    const auto now = motion.at(t);
    std::array<double, kJoints> target{};
    bool outside = false;
    for (std::size_t j = 0; j < kJoints; ++j) {
      const double p = cmd.joints[j].position;
      // Tested on the position as received, before clamping and for held joints as well. The count
      // goes up once per command, however many of its joints are outside.
      outside = outside || p < limits[j].lower || p > limits[j].upper;
      if (stalled[j]) target[j] = stall_hold[j];
      else if (control_mode[j] != kPositionMode) target[j] = now.position[j];
      else target[j] = std::clamp(p, limits[j].lower, limits[j].upper);
    }
    if (outside) ++out_of_limit;
    motion.command(target, t);
    command = cmd;
    // Velocity and effort stay as commanded, while the position becomes the target. A stalled
    // joint therefore shows hardly any position error, yet still reports the torque of a commanded
    // effort.
    for (std::size_t j = 0; j < kJoints; ++j) command.joints[j].position = static_cast<float>(target[j]);
  }

  StatusCode on_command(std::span<const std::uint8_t> bytes, double t) {
    auto cmd = wire::read_exactly<core::schemas::JointCommandFrame>(bytes);
    if (!cmd) return StatusCode::DeserializeFailed;
    // A NaN would pass the range comparisons and std::clamp unchanged and reach the motion, so the
    // whole command is turned away before anything is counted or followed.
    for (const auto& j : cmd->joints) {
      if (!std::isfinite(j.position) || !std::isfinite(j.velocity) || !std::isfinite(j.effort)) {
        return StatusCode::InvalidArgument;
      }
    }
    if (command_stream_closed) return StatusCode::StreamNotFound;
    // Counts well-formed commands, also while the hand is disabled. With N = 2 two commands
    // succeed, and the third finds 0, closes the stream and is itself refused.
    if (commands_until_close) {
      if (*commands_until_close == 0) {
        command_stream_closed = true;
        return StatusCode::StreamNotFound;
      }
      --*commands_until_close;
    }
    if (enabled) follow(*cmd, t);  // a disabled hand ignores commands
    return StatusCode::Success;
  }

  template <class V>
  StatusCode store_joints(std::span<const std::uint8_t> bytes, auto& into) {
    auto v = wire::read_exactly<V>(bytes);
    if (!v) return StatusCode::DeserializeFailed;
    // The destination is a fixed array of kJoints, so a longer list would write past its end and a
    // shorter one would leave old values mixed in. A refused write changes nothing.
    if (v->joints.size() != kJoints) return StatusCode::InvalidArgument;
    std::ranges::copy(v->joints, into.begin());
    return StatusCode::Success;
  }

  StatusCode on_gains(std::span<const std::uint8_t> bytes) {
    auto v = wire::read_exactly<core::schemas::MitParams>(bytes);
    if (!v) return StatusCode::DeserializeFailed;
    if (v->joints.size() != kJoints) return StatusCode::InvalidArgument;
    std::array<double, kJoints> kp{}, kd{};
    // Every joint is checked before anything is stored, so one bad gain leaves both the reported
    // gains and the motion's gains as they were.
    for (std::size_t j = 0; j < kJoints; ++j) {
      kp[j] = v->joints[j].kp;
      kd[j] = v->joints[j].kd;
      if (!std::isfinite(kp[j]) || !std::isfinite(kd[j]) || kp[j] < 0 || kd[j] < 0) return StatusCode::InvalidArgument;
    }
    std::ranges::copy(v->joints, gains.begin());
    motion.set_gains(kp, kd);
    return StatusCode::Success;
  }

  std::uint32_t status_word() const { return enabled ? kStatusEnabled : kStatusDisabled; }

  core::schemas::RealtimeStreamFrame frame(LiveData::Time t, std::uint32_t seq) {
    const auto s = motion.at(t.since_boot_s);
    // The sum wraps modulo 2^32, which is what lets seq_offset stand for negative shifts. The
    // noise below uses the unshifted seq, so renumbering frames doesn't alter their noise.
    core::schemas::RealtimeStreamFrame f{{seq + seq_offset, t.device_us, frame_id},
                                         static_cast<std::uint8_t>(kJoints), {}};
    for (std::size_t j = 0; j < kJoints; ++j) {
      core::schemas::RealtimeStreamEntry e;
      // Nodes 1 to 25, five per finger; the fifth of a finger is its tactile module.
      e.nid = static_cast<std::uint8_t>(5 * (j / 4) + j % 4 + 1);
      e.status_word = status_word();
      e.pos_rad_jnt_fb = static_cast<float>(s.position[j]);
      e.vel_rad_s_jnt_fb = static_cast<float>(s.velocity[j]);
      double amps = 0.8 * s.effort[j];
      if (enabled) {
        const auto& c = command.joints[j];
        const double limit = std::abs(effort_limit[j]);
        // The MIT law: feed-forward effort plus kp times the position error plus kd times the
        // velocity error, held within the effort limit. With the initial gains and limit, an error
        // of 0.1 rad at matching velocity gives 0.2 and a current of 0.4 A before noise; an error
        // of 1 rad gives 2.0, cut to 1.5, and 3.0 A.
        const double torque = std::clamp(c.effort + gains[j].kp * (c.position - s.position[j]) +
                                             gains[j].kd * (c.velocity - s.velocity[j]),
                                         -limit, limit);
        e.effort = static_cast<float>(torque);
        amps = kAmpsPerTorque * torque;
      } else {
        e.effort = static_cast<float>(s.effort[j]);
      }
      e.current = static_cast<float>(amps + 0.02 * live::noise(seed, 0x2C, seq, j));
      e.vbus_v_fb = static_cast<float>(24.0 + 0.05 * live::noise(seed, 0x2D, seq, j));
      // This noise takes no seq, so it is a fixed offset per joint and the temperature varies only
      // with effort.
      e.mcu_temp_c_fb = static_cast<float>(38.0 + 1.5 * std::abs(s.effort[j]) + 0.1 * live::noise(seed, 0x2E, j));
      e.error_code_current = node_codes[e.nid];
      f.joints.push_back(e);
    }
    return f;
  }
};

HandControl::HandControl(bool right_hand, std::uint64_t seed) : s_(std::make_unique<State>(right_hand, seed)) {}
HandControl::~HandControl() = default;

std::uint64_t HandControl::out_of_limit_commands() const {
  std::lock_guard lock(s_->mu);
  return s_->out_of_limit;
}

bool HandControl::enabled() const {
  std::lock_guard lock(s_->mu);
  return s_->enabled;
}

std::vector<std::string> HandControl::trigger_log() const {
  std::lock_guard lock(s_->mu);
  return s_->triggers;
}

// Queued frames replace generated ones, one per sample, in the order given, and later calls add to
// the end.
void HandControl::script_frames(std::vector<core::schemas::RealtimeStreamFrame> frames) {
  std::lock_guard lock(s_->mu);
  s_->scripted.insert(s_->scripted.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
}

void HandControl::set_joint_error_code(std::uint8_t node, std::uint16_t code) {
  std::lock_guard lock(s_->mu);
  if (node < s_->node_codes.size()) s_->node_codes[node] = code;
}

bool HandControl::streaming(LiveData::Time t) {
  std::lock_guard lock(s_->mu);
  // The pause is counted from this first look after the switch, not from when it was set: 500 ms
  // seen at t = 12 s keeps the stream silent until 12.5 s, when it runs again.
  if (s_->pause_pending_ms) {
    s_->paused_until = t.since_boot_s + static_cast<double>(*s_->pause_pending_ms) / 1000.0;
    s_->pause_pending_ms.reset();
  }
  return t.since_boot_s >= s_->paused_until;
}

std::vector<std::uint8_t> HandControl::realtime_sample(LiveData::Time t, std::uint32_t seq) {
  std::lock_guard lock(s_->mu);
  // Runs even when a scripted frame will be sent, so pending switches and the re-enable don't wait
  // for the script to end.
  s_->advance(t.since_boot_s);
  if (!s_->scripted.empty()) {
    auto f = std::move(s_->scripted.front());
    s_->scripted.pop_front();
    // Sent as scripted: the seq argument, the number offset and the frame id switch don't touch
    // it.
    return wire::encode(f);
  }
  return wire::encode(s_->frame(t, seq));
}

std::optional<core::StatusCode> HandControl::receive(std::string_view path, std::span<const std::uint8_t> bytes,
                                                     LiveData::Time t) {
  std::lock_guard lock(s_->mu);
  State& s = *s_;
  const double now = t.since_boot_s;
  // Must come before the write is handled, so that a re-enable already due happens first and a
  // disable arriving now has the last word.
  s.advance(now);
  if (path == topic::kJointCommand) return s.on_command(bytes, now);
  if (s.refused_set.contains(path)) return StatusCode::InternalError;
  if (path == topic::kMitParams) return s.on_gains(bytes);
  if (path == topic::kControlMode) return s.store_joints<core::schemas::ControlModeVec>(bytes, s.control_mode);
  if (path == topic::kEffortLimit) return s.store_joints<core::schemas::EffortLimitVec>(bytes, s.effort_limit);
  const bool trigger = path == topic::kMotorEnable || path == topic::kMotorDisable || path == topic::kEmergencyStop ||
                       path == topic::kClearFault;
  // Logged before the outcome is known; refused() then marks this last entry, so it may only be
  // called after a trigger has been logged.
  if (trigger) s.triggers.emplace_back(path);
  const auto refused = [&] {
    s.triggers.back() += " refused";
    return StatusCode::DeviceBusy;
  };
  if (path == topic::kMotorEnable) {
    // An explicit enable cancels the other program's pending one, which would otherwise take hold
    // of the posture again in the middle of a later movement.
    s.reenable_at.reset();
    s.enable(now);
    return StatusCode::Success;
  }
  if (path == topic::kMotorDisable) {
    if (s.refuse_disable > 0) {
      --s.refuse_disable;
      return refused();
    }
    // When the disable is only acknowledged, no re-enable is scheduled either, and the log shows
    // an ordinary accepted write.
    if (!s.ack_disable_stay_enabled) s.disable(now);
    return StatusCode::Success;
  }
  if (path == topic::kEmergencyStop) {
    if (s.refuse_estop) return refused();
    s.disable(now);
    return StatusCode::Success;
  }
  if (path == topic::kClearFault) {
    s.node_codes.fill(0);
    return StatusCode::Success;
  }
  // Tells the caller that the path isn't one handled here, as distinct from a refusal.
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, core::StatusCode> HandControl::read_parameter(std::string_view path) const {
  std::lock_guard lock(s_->mu);
  const State& s = *s_;
  if (s.refused_get.contains(path)) return std::unexpected(StatusCode::InternalError);
  const auto offset = s.readback_offset.find(path);
  const double delta = offset == s.readback_offset.end() ? 0.0 : offset->second;
  if (path == topic::kControlMode) {
    core::schemas::ControlModeVec v{{s.control_mode.begin(), s.control_mode.end()}};
    // The offset is cut to a whole number for modes: 1.9 adds 1, and 0.5 adds nothing. The stored
    // values stay untouched here and below, so only the readback differs.
    for (auto& m : v.joints) m = static_cast<std::uint8_t>(m + static_cast<int>(delta));
    return wire::encode(v);
  }
  if (path == topic::kEffortLimit) {
    core::schemas::EffortLimitVec v{{s.effort_limit.begin(), s.effort_limit.end()}};
    for (auto& e : v.joints) e = static_cast<float>(e + delta);
    return wire::encode(v);
  }
  core::schemas::MitParams v{{s.gains.begin(), s.gains.end()}};
  for (auto& g : v.joints) g = {static_cast<float>(g.kp + delta), static_cast<float>(g.kd + delta)};
  return wire::encode(v);
}

std::string HandControl::apply(std::string_view name, std::string_view value) {
  std::lock_guard lock(s_->mu);
  State& s = *s_;
  const auto bad = [&](std::string_view expected) {
    return "error: " + std::string(name) + ": expected " + std::string(expected) + ", got '" + std::string(value) + "'";
  };
  if (name == "stall") {
    // Collected in a local array, so a bad name late in the list leaves the present stalls as they
    // were. The list replaces the old set rather than adding to it: "1,3" stalls joints 4 to 7 and
    // 12 to 15 and frees the rest.
    std::array<bool, kJoints> stalled{};
    for (std::string_view rest = value == "none" ? std::string_view{} : value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view finger = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto it = std::ranges::find(topic::kFingers, finger);
      std::size_t f = 0;
      if (it != topic::kFingers.end()) f = static_cast<std::size_t>(it - topic::kFingers.begin());
      else if (!parse_number(finger, f) || f >= topic::kFingers.size()) return bad("thumb..pinky or 0..4, or none");
      for (std::size_t k = 0; k < 4; ++k) stalled[4 * f + k] = true;
    }
    // An empty value skips the loop just as "none" does, and without this test it would release
    // every stalled joint.
    if (value.empty()) return bad("thumb..pinky or 0..4, or none");
    s.stalled = stalled;
    s.stall_pending = true;
    return "ok";
  }
  if (name == "enabled-at-start") {
    s.enable_pending = true;
    return "ok";
  }
  if (name == "reenable-after") return parse_number(value, s.reenable_after_ms) ? "ok" : bad("milliseconds");
  if (name == "refuse-disable") return parse_number(value, s.refuse_disable) ? "ok" : bad("a count");
  if (name == "refuse-estop") {
    // Anything but "off" turns it on, including no value at all.
    s.refuse_estop = value != "off";
    return "ok";
  }
  if (name == "ack-disable-stay-enabled") {
    s.ack_disable_stay_enabled = value != "off";
    return "ok";
  }
  if (name == "refuse-get" || name == "refuse-set") {
    auto& refused = name == "refuse-get" ? s.refused_get : s.refused_set;
    if (value == "none") {
      refused.clear();
      return "ok";
    }
    if (!is_parameter(value)) return bad("control_mode, effort_limit, mit_params or none");
    refused[std::string(value)] = true;
    return "ok";
  }
  if (name == "readback-offset") {
    const std::size_t colon = value.find(':');
    double delta = 0;
    if (colon == std::string_view::npos || !is_parameter(value.substr(0, colon)) ||
        !parse_double(value.substr(colon + 1), delta)) {
      return bad("PARAM:DELTA (control_mode, effort_limit or mit_params)");
    }
    s.readback_offset[std::string(value.substr(0, colon))] = delta;
    return "ok";
  }
  if (name == "close-command-after") {
    std::uint32_t n = 0;
    if (!parse_number(value, n)) return bad("a count");
    s.commands_until_close = n;
    // Setting the count again also reopens a stream that an earlier count closed.
    s.command_stream_closed = false;
    return "ok";
  }
  if (name == "pause-stream") {
    std::uint64_t ms = 0;
    if (!parse_number(value, ms)) return bad("milliseconds");
    s.pause_pending_ms = ms;
    return "ok";
  }
  if (name == "frame-id") {
    s.frame_id = value;
    return "ok";
  }
  if (name == "seq") {
    if (value == "repeat") {
      // The shift stays: if the last frame was 41, the next is 41 instead of 42 and the one after
      // is 42.
      --s.seq_offset;  // the next frame carries the number the last one did
    } else if (value == "skip") {
      ++s.seq_offset;
    } else if (value.starts_with("offset:")) {
      std::int64_t n = 0;
      if (!parse_number(value.substr(7), n)) return bad("repeat, skip or offset:N");
      // A negative N wraps when cast, and adding it subtracts: -3 becomes 2^32 - 3, which moves
      // the numbers back by 3.
      s.seq_offset += static_cast<std::uint32_t>(n);
    } else {
      return bad("repeat, skip or offset:N");
    }
    return "ok";
  }
  return "error: unknown hand control switch '" + std::string(name) + "'";
}

void serve_hand_parameters(std::vector<Resource>& rows, const std::shared_ptr<HandControl>& control) {
  for (Resource& r : rows) {
    if (r.node_id != kDeviceNode || !is_parameter(r.path)) continue;
    // The handler shares ownership of the control, so the control lives as long as the row does,
    // and it captures the path itself rather than a reference into rows.
    r.on_read = [control, path = r.path] { return control->read_parameter(path); };
  }
}

std::shared_ptr<HandControl> fitted_hand_control(const DeviceModel& model) { return model.hand_control(); }

}  // namespace zarn::sim
