/*
 * Turns one line of text into one change or query on the running simulator and returns the answer
 * text. The line is split at its first blank into a command and an argument; the telemetry
 * commands get the first look, then one long chain of names decides. Commands that edit the reply
 * and stream faults work on a copy of the simulator's Faults, which is written back at the end
 * only if the result is still "ok". The other commands act on the simulator, its model or a fitted
 * part directly and return from their own branch, so they leave those faults and their counts
 * untouched.
 */
#include "control.hpp"

#include <algorithm>
#include <charconv>

#include "zarn/sim/fingertip_sensors.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/flash_log.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/node_online.hpp"
#include "zarn/sim/fingertip_tactile.hpp"
#include "zarn/sim/telemetry_script.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/device_info.hpp"

namespace zarn::sim {
namespace {

// Accepts a number only when it fills the whole text: "12" passes, while "", "12x" and " 12" fail.
// A value outside T's range fails too, so "300" is refused for a std::uint8_t, and a minus sign is
// refused for an unsigned T.
template <class T>
bool parse_int(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// Returns the answer itself, and leaves `out` as it was when the argument is neither word.
std::string on_off(std::string_view arg, bool& out) {
  if (arg == "on") out = true;
  else if (arg == "off") out = false;
  else return "error: expected on or off, got '" + std::string(arg) + "'";
  return "ok";
}

}  // namespace

// Only trailing blanks and carriage returns are dropped. Further blanks stay in the argument, so
// "silent  on" with two blanks hands " on" to on_off and is refused.
std::string run_control_command(Simulator& sim, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t space = line.find(' ');
  // Without a blank, `space` is npos and substr takes the whole line as the command.
  const std::string_view cmd = line.substr(0, space);
  const std::string_view arg = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  // Telemetry commands are answered before the chain below, so a name that run_telemetry_command
  // takes never reaches it.
  if (auto answer = run_telemetry_command(sim.model(), cmd, arg)) return *answer;

  // A working copy: a rule that does not parse returns early and the faults in force stay as they
  // are.
  Faults f = sim.faults();
  std::string result = "ok";
  if (cmd == "fault") {
    auto rule = parse_reply_rule(arg);
    if (!rule) return "error: " + rule.error();
    f.rules.push_back(std::move(*rule));
  } else if (cmd == "stream-fault") {
    auto rule = parse_stream_rule(arg);
    if (!rule) return "error: " + rule.error();
    f.streams.push_back(std::move(*rule));
  } else if (cmd == "clear") {
    f = Faults{};
  } else if (cmd == "silent") {
    result = on_off(arg, f.silent);
  } else if (cmd == "cache") {
    result = on_off(arg, f.reply_cache);
  } else if (cmd == "disconnect-after") {
    std::uint32_t n = 0;
    if (!parse_int(arg, n)) return "error: expected a count, got '" + std::string(arg) + "'";
    f.disconnect_after = n;
  } else if (cmd == "disconnect") {
    sim.disconnect();
    return "ok";
  } else if (cmd == "emf-degrade") {
    auto how = parse_emf_degrade(arg);
    if (!how) return "error: expected none, cut50, nan-channel or zero-feedback, got '" + std::string(arg) + "'";
    sim.set_emf_degrade(*how);
    return "ok";
  } else if (cmd == "emf-fault" || cmd == "tactile-fault") {
    // Both sensor lists travel in one SensorFaults, so the present set is read, one list is
    // changed and the whole is written back. "emf-fault none" therefore keeps the tactile faults,
    // and a new fault is added to those already there.
    SensorFaults sensors = sim.sensor_faults();
    const bool emf = cmd == "emf-fault";
    if (arg == "none") {
      if (emf) sensors.emf.clear();
      else sensors.tactile.clear();
    } else if (emf) {
      auto fault = parse_emf_fault(arg);
      if (!fault) return "error: " + fault.error();
      sensors.emf.push_back(*fault);
    } else {
      auto fault = parse_tactile_fault(arg);
      if (!fault) return "error: " + fault.error();
      sensors.tactile.push_back(*fault);
    }
    sim.set_sensor_faults(std::move(sensors));
    return "ok";
  } else if (cmd == "emf-dropout") {
    std::string finger_seconds(arg);
    // The parser wants a colon between its two parts: "thumb 2" is passed on as "thumb:2". Only
    // the first blank is replaced.
    if (const auto blank = finger_seconds.find(' '); blank != std::string::npos) finger_seconds[blank] = ':';
    auto dropout = parse_emf_dropout(finger_seconds);
    if (!dropout) return "error: expected FINGER SECONDS (thumb..pinky or 0..4), got '" + std::string(arg) + "'";
    sim.emf_dropout(dropout->finger, dropout->seconds);
    return "ok";
  } else if (cmd == "streams") {
    std::string out;
    for (const StreamView& v : sim.streams()) {
      // Streams of another kind are left out of the listing.
      if (v.kind != StreamKind::Subscribed) continue;
      out += "stream " + v.path + " rate=" + std::to_string(v.rate_hz) + " sent=" + std::to_string(v.sent) +
             " withheld=" + std::to_string(v.withheld) + "\n";
    }
    return out + "ok";
  } else if (cmd == "fingertip") {
    auto sensors = fitted_fingertip_sensors(sim.model());
    if (!sensors) return "error: no fingertip sensors are fitted (start with --fingertip on)";
    return sensors->apply(arg);
  } else if (cmd == "upgrade") {
    auto fw = fitted_firmware(sim.model());
    if (!fw) return "error: no firmware side is fitted (start with --upgrade on)";
    return fw->apply(arg);
  } else if (cmd == "flash-fault") {
    auto log = fitted_flash_log(sim.model());
    if (!log) return "error: no flash log is fitted (a zh2 hand keeps one)";
    return log->apply(arg);
  } else if (cmd == "fingertip-tactile") {
    auto nodes = fitted_fingertip_tactile(sim.model());
    if (!nodes) return "error: no fingertip tactile nodes are fitted (start with --fingertip-tactile on)";
    return nodes->apply(arg);
  } else if (cmd == "joint-error") {
    const std::size_t blank = arg.find(' ');
    std::uint8_t node = 0;
    std::uint16_t code = 0;
    // Both halves must be whole numbers in range: "7 12" sets code 12 on node 7, while "7", "300
    // 12" and "7 12 " with anything but a number after the blank are handled by parse_int's rules.
    if (blank == std::string_view::npos || !parse_int(arg.substr(0, blank), node) ||
        !parse_int(arg.substr(blank + 1), code)) {
      return "error: expected NODE CODE, got '" + std::string(arg) + "'";
    }
    sim.model().set_joint_error_code(node, code);
    return "ok";
  } else if (cmd == "tactile-layout") {
    auto layout = parse_tactile_layout(arg);
    if (!layout) return "error: expected current, legacy or corrupt, got '" + std::string(arg) + "'";
    sim.set_tactile_layout(*layout);
    return "ok";
  } else if (cmd == "tactile-press") {
    auto press = parse_tactile_press(arg);
    if (!press) return "error: " + press.error();
    sim.tactile_press(*press);
    return "ok";
  } else if (cmd == "wear") {
    auto mode = parse_wear_mode(arg);
    if (!mode) return "error: " + mode.error();
    if (auto moved = sim.wear(*mode); !moved) return "error: " + moved.error();
    return "ok";
  } else if (cmd == "node-online") {
    auto script = parse_node_online_script(arg);
    if (!script) return "error: " + script.error();
    set_node_online_script(sim.model(), *script);
    return "ok";
  } else if (cmd == "skew") {
    std::int64_t us = 0;
    if (!parse_int(arg, us)) return "error: expected microseconds, got '" + std::string(arg) + "'";
    sim.model().set_clock_skew_us(us);
    return "ok";
  } else if (cmd == "out-of-limit") {
    auto hand = fitted_hand_control(sim.model());
    if (!hand) return "error: only a zh2 hand has joint limits";
    // A query may print lines before its answer; the closing "ok" line tells the reader that the
    // output is complete.
    return "out-of-limit " + std::to_string(hand->out_of_limit_commands()) + "\nok";
  } else if (std::ranges::any_of(hand_control_switches(), [&](const HandSwitch& s) { return s.name == cmd; })) {
    // The switch names come from hand_control_switches, so a switch added there is reachable here
    // without a new branch. This test stands last, so a fixed command of the same name would win.
    auto hand = fitted_hand_control(sim.model());
    if (!hand) return "error: only a zh2 hand has this control side";
    return hand->apply(cmd, arg);
  } else {
    return "error: unknown command '" + std::string(cmd) + "'";
  }
  // Reached only by the commands that edit `f`. A refused on/off argument leaves `result` as an
  // error, and then nothing is written back.
  if (result == "ok") sim.set_faults(std::move(f));
  return result;
}

}  // namespace zarn::sim
