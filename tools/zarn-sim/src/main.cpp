// zarn-sim: a simulated ZG1 glove or ZH1/ZH2 hand for tests and for trying zarn by hand.
// It prints where it listens ("udp 127.0.0.1:PORT", "discovery ...", "pty /dev/pts/N"), then "ready",
// and runs until SIGINT/SIGTERM or until it disconnects; standard input takes control commands (control.hpp).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "control.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/fingertip_sensors.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/flash_log.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/node_online.hpp"
#include "zarn/sim/fingertip_tactile.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/telemetry_script.hpp"
#include "zarn/sim/zenoh_device.hpp"
#include "zarn/sim/zenoh_hand.hpp"

namespace {

using zarn::sim::SimOptions;

// What the command line sets beyond the simulator's options.
struct Settings {
  // Moved out of the settings once the arguments are checked; after that, main asks the device's
  // model for its identity and uses copies of the seed and the bind address.
  SimOptions sim;
  std::int64_t clock_skew_us = 0;
  // Unset means the option was not given. Scripted frames and a glove's error history then still
  // get a stream, at 1 Hz.
  std::optional<std::uint16_t> health_codes_hz;  // a glove or ZH2 streams "hms_codes" at this rate
  std::string frame_log;
  std::string hand_urdf;  // write the glove wearer's hand model here and exit
  bool wear = false;      // --wear given: only a glove takes it
  std::vector<std::string> fingertip;  // "on", then switches of the fingertip sensors
  zarn::sim::NodeOnlineScript node_online;  // scripted reads of a ZH2's node_online
  std::vector<std::string> fingertip_tactile;  // "on", then switches of the fingertip tactile nodes
  std::string imu_mount;  // write the glove's true IMU mountings here, then serve
  std::vector<std::string> no_rate_control;  // topics served as by a firmware without their rate control
  // --zenoh: the hand speaks Zenoh itself on UDP (zenoh_hand.hpp); --zenoh-tcp: through this build's session, a
  // router on loopback TCP (zenoh_device.hpp).
  bool zenoh = false;
  // Kept apart from the flag above so that main can refuse the two together; setting one does not
  // clear the other.
  bool zenoh_tcp = false;
  zarn::sim::ZenohDeviceOptions zenoh_options;
  bool port_given = false;  // --port: else a Zenoh hand's plain-protocol port is 7001, where it goes from 2.7 on
  // --upgrade: the device's firmware side (firmware.hpp), its switches, and what it offers.
  std::vector<std::string> upgrade;  // "on", then switches
  // Takes effect only when the list above is not empty, as main fits the firmware side only then.
  zarn::sim::FirmwareSetup firmware;
  // Optional, so that a bitmap of 0, which is a report of no module, differs from the option not
  // being given. A value of 5 sets bits 0 and 2: the thumb and the middle finger.
  std::optional<std::uint8_t> tactile_online;  // a ZH2 reports its fitted fingertip modules in tactile_online
  // Every ZH2 keeps a flash log (flash_log.hpp) and its history; these leave parts out or make them misbehave.
  zarn::sim::FlashLogSetup flash_log;
  bool upgrade_count = true;
  std::vector<std::string> flash_faults;
  std::vector<std::pair<std::string, std::string>> hand_switches;  // a ZH2's control side, in the given order
  // --telemetry and what it streams and holds (telemetry_script.hpp); --hms-frame scripts "hms_codes".
  bool telemetry = false;
  zarn::sim::TelemetrySetup telemetry_setup;
  // Kept as text, because a rule is applied to the ring itself, which exists only after
  // fit_telemetry has run.
  std::vector<std::string> telemetry_faults;
  std::vector<zarn::core::schemas::HmsCodesFrame> hms_frames;
  std::optional<zarn::core::schemas::HmsErrorHistory> hms_history;  // a glove's "hms_history"
};

// Reads a whole decimal number of type T, or gives nothing. The end pointer must reach the end of
// the text, so "12x" is refused, and "0x10" too, as the reading stops after its 0. A value outside
// T's range is refused rather than wrapped: "70000" is no std::uint16_t. A leading blank or plus
// sign is refused as well.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One option: its name, the placeholder of its value (empty for a flag), its help, and what it sets (an error
// text when the value is wrong).
struct Option {
  // A view, not a copy: the characters must live as long as the option. Literals do; names built
  // at run time need storage of their own, as in hand_options_for.
  std::string_view name;
  std::string_view value;
  std::string_view help;
  // Returns nothing on success. The error text leaves out the option's name, which parse_args puts
  // in front.
  std::function<std::optional<std::string>(std::string_view)> set;
};

// The returned function keeps a reference to `out`, so the target must outlive the option list and
// stay where it is until the arguments are parsed. A wrong value leaves the target as it was, and
// the error states the range of its type, such as 0 to 65535 for a std::uint16_t.
template <class T>
std::function<std::optional<std::string>(std::string_view)> set_number(T& out) {
  return [&out](std::string_view v) -> std::optional<std::string> {
    auto n = number<T>(v);
    if (!n) return "expected a number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                   std::to_string(std::numeric_limits<T>::max()) + ", got '" + std::string(v) + "'";
    out = *n;
    return std::nullopt;
  };
}

// Chosen over the template above for an optional target, being the more specialised of the two. It
// parses into a plain T first and assigns only on success, so a refused value does not leave the
// optional holding a 0 that would look like a given one.
template <class T>
std::function<std::optional<std::string>(std::string_view)> set_number(std::optional<T>& out) {
  return [&out](std::string_view v) {
    T n{};
    auto err = set_number(n)(v);
    if (!err) out = n;
    return err;
  };
}

// For options without a value. `value` is false for the options that switch something off:
// --no-session-expiry stores false in expire_sessions. The text passed in is ignored; parse_args
// hands flags an empty one.
std::function<std::optional<std::string>(std::string_view)> set_flag(bool& out, bool value = true) {
  return [&out, value](std::string_view) {
    out = value;
    return std::optional<std::string>{};
  };
}

std::function<std::optional<std::string>(std::string_view)> set_version(std::array<std::uint8_t, 3>& out) {
  return [&out](std::string_view v) -> std::optional<std::string> {
    auto parsed = zarn::sim::parse_version(v);
    if (!parsed) return "expected MAJOR.MINOR.PATCH, got '" + std::string(v) + "'";
    out = *parsed;
    return std::nullopt;
  };
}

// The main table. Its functions write straight into `s` through references, so the Settings object
// must neither move nor end before parse_args is done with the list. Options run in the order of
// the arguments, and for a single-valued setting the last one given holds.
std::vector<Option> options_for(Settings& s) {
  auto& o = s.sim;
  auto& id = o.identity;
  return {
      {"--type", "zg1|zh1|zh2|example", "device type (default zh2)",
       [&id](std::string_view v) -> std::optional<std::string> {
         auto t = zarn::sim::parse_device_type(v);
         if (!t) return "expected zg1, zh1, zh2 or example, got '" + std::string(v) + "'";
         id.type = *t;
         return std::nullopt;
       }},
      {"--sn", "TEXT", "serial number, at most 16 bytes (default from type and hand, e.g. ZH2K0001)",
       [&id](std::string_view v) {
         id.sn = v;
         return std::optional<std::string>{};
       }},
      {"--hand", "left|right", "handedness (default right)",
       [&id](std::string_view v) -> std::optional<std::string> {
         auto h = zarn::sim::parse_handedness(v);
         if (!h) return "expected left or right, got '" + std::string(v) + "'";
         id.hand = *h;
         return std::nullopt;
       }},
      {"--firmware", "X.Y.Z", "firmware version (default 2.8.0)", set_version(id.firmware)},
      {"--hardware", "X.Y.Z", "hardware version (default 1.0.0)", set_version(id.hardware)},
      {"--bind", "ADDR", "IPv4 address the UDP sockets bind to (default 127.0.0.1)",
       [&o](std::string_view v) {
         o.bind_address = v;
         return std::optional<std::string>{};
       }},
      {"--port", "N", "UDP session port, 0 for any free port (default 0; 7001 with --zenoh or --zenoh-tcp)",
       [&s, &o](std::string_view v) {
         // Not a plain set_number on the target, because main must know whether the port was
         // given: "--zenoh --port 0" asks for any free port, while "--zenoh" alone gets the
         // plain-protocol port.
         std::uint16_t port = 0;
         auto err = set_number(port)(v);
         if (!err) o.udp_port = port;
         s.port_given = true;
         return err;
       }},
      {"--no-udp", "", "no UDP session socket",
       [&o](std::string_view) {
         // An empty port, unlike port 0, means no socket at all. The port default for a Zenoh hand
         // respects this and leaves it empty. A later --port brings the socket back.
         o.udp_port.reset();
         return std::optional<std::string>{};
       }},
      {"--pty", "", "open a pseudo-terminal standing in for a USB serial port", set_flag(o.pty)},
      {"--discovery-port", "N", "open the UDP discovery socket on this port, 0 for any free port",
       set_number(o.discovery_port)},
      {"--data-port", "N", "data port announced in DISCOVER replies (default the UDP port)",
       set_number(id.data_port)},
      {"--heartbeat-ms", "N", "heartbeat interval HELLO grants (default as requested)",
       set_number(o.heartbeat_grant_ms)},
      {"--timeout-count", "N", "time-out count HELLO grants (default as requested)",
       set_number(o.timeout_count_grant)},
      {"--session-id", "N", "first session id (default 305419896)", set_number(o.first_session_id)},
      {"--seed", "N", "seed of the live data: motion phases, noise, calibration (default 1)", set_number(o.seed)},
      {"--no-session-expiry", "", "keep a session however long the host is quiet",
       set_flag(o.expire_sessions, false)},
      {"--clock-skew-us", "N", "device clock skew in microseconds", set_number(s.clock_skew_us)},
      {"--health-codes", "HZ", "a glove or ZH2 streams hms_codes (healthy until the hms-codes command)",
       set_number(s.health_codes_hz)},
      {"--frame-log", "FILE", "append one line per received frame to FILE",
       [&s](std::string_view v) {
         s.frame_log = v;
         return std::optional<std::string>{};
       }},
      {"--write-hand-urdf", "PATH", "write the glove wearer's hand (URDF of --hand's side) to PATH and exit",
       [&s](std::string_view v) {
         s.hand_urdf = std::string(v);
         return std::optional<std::string>{};
       }},
      {"--hand-seed", "N", "a glove wearer's own hand, from this seed (default 0: the built-in hand)",
       set_number(o.hand_seed)},
      {"--wear", "MODE", "what a glove's wearer does: cycle (default), hold POSE or motion NAME (listed below)",
       [&o, &s](std::string_view v) -> std::optional<std::string> {
         auto mode = zarn::sim::parse_wear_mode(v);
         if (!mode) return mode.error();
         o.wear = std::move(*mode);
         // Recorded beside the mode, since the mode has a default and cannot itself tell whether
         // the option was given; main refuses the option for a device other than a glove.
         s.wear = true;
         return std::nullopt;
       }},
      {"--imu-mount-seed", "N", "turn each glove IMU by a seeded 10-40 degree rotation (default 0: none)",
       set_number(o.imu_mount_seed)},
      {"--write-imu-mount", "PATH", "write the glove's true IMU mountings (JSON) to PATH, then serve",
       [&s](std::string_view v) {
         s.imu_mount = std::string(v);
         return std::optional<std::string>{};
       }},
      {"--emf-spatial", "model1|model2|empty", "a glove offers emf_spatial_calib_data of this model",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto m = zarn::sim::parse_emf_spatial(v);
         if (!m) return "expected model1, model2 or empty, got '" + std::string(v) + "'";
         o.emf_spatial = *m;
         return std::nullopt;
       }},
      {"--emf-degrade", "cut50|nan-channel|zero-feedback", "a glove damages its EMF frames this way",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto m = zarn::sim::parse_emf_degrade(v);
         if (!m) return "expected none, cut50, nan-channel or zero-feedback, got '" + std::string(v) + "'";
         o.emf_degrade = *m;
         return std::nullopt;
       }},
      {"--emf-dropout", "FINGER:SECONDS", "a glove's finger receiver (thumb..pinky) reads noise for that long at start",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto d = zarn::sim::parse_emf_dropout(v);
         if (!d) return "expected FINGER:SECONDS (thumb..pinky or 0..4), got '" + std::string(v) + "'";
         o.emf_dropout = *d;
         return std::nullopt;
       }},
      {"--emf-fault", "FINGER:row|col|all[:N]",
       "a glove finger's EMF receiver row, transmitter column or whole matrix reads 0, every (N-th) frame (repeatable)",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto fault = zarn::sim::parse_emf_fault(v);
         if (!fault) return fault.error();
         // Appends, so each use of the option adds one more rule to those before it.
         o.sensor_faults.emf.push_back(*fault);
         return std::nullopt;
       }},
      {"--tactile-fault", "high:R,C|row:R|col:C",
       "a glove's tactile pixel reads 1.0 (jammed), or a row or column reads 0 (repeatable)",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto fault = zarn::sim::parse_tactile_fault(v);
         if (!fault) return fault.error();
         o.sensor_faults.tactile.push_back(*fault);
         return std::nullopt;
       }},
      {"--tactile-layout", "current|legacy|corrupt", "a glove sends tactile frames of this layout",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto m = zarn::sim::parse_tactile_layout(v);
         if (!m) return "expected current, legacy or corrupt, got '" + std::string(v) + "'";
         o.tactile_layout = *m;
         return std::nullopt;
       }},
      {"--tactile-pattern", "live|ramp", "a glove's tactile values: the hand's pressures, or 1000*zone+index",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto m = zarn::sim::parse_tactile_pattern(v);
         if (!m) return "expected live or ramp, got '" + std::string(v) + "'";
         o.tactile_pattern = *m;
         return std::nullopt;
       }},
      {"--silent", "", "answer nothing", set_flag(o.faults.silent)},
      {"--no-reply-cache", "", "answer retransmitted requests afresh", set_flag(o.faults.reply_cache, false)},
      {"--disconnect-after", "N", "disconnect after N replies", set_number(o.faults.disconnect_after)},
      {"--fault", "RULE", "a reply rule, e.g. type=hello,nth=1,drop (repeatable; see faults.hpp)",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto rule = zarn::sim::parse_reply_rule(v);
         if (!rule) return rule.error();
         o.faults.rules.push_back(std::move(*rule));
         return std::nullopt;
       }},
      {"--fingertip", "on|SWITCH", "a ZH2 with fingertip sensors, and their switches (repeatable; see fingertip_sensors.hpp)",
       [&s](std::string_view v) {
         // Stored unread: the switches are understood by the fitted sensors, which need a running
         // device. A wrong switch is therefore reported after the start, but still before "ready".
         s.fingertip.emplace_back(v);
         return std::optional<std::string>{};
       }},
      {"--node-online", "SCRIPT", "a ZH2's node_online reads, e.g. 0x10,0x10,0x01FFFFFF or fail (the last repeats)",
       [&s](std::string_view v) -> std::optional<std::string> {
         auto script = zarn::sim::parse_node_online_script(v);
         if (!script) return script.error();
         // One use replaces the whole script of an earlier one, unlike the repeatable options
         // around it.
         s.node_online = std::move(*script);
         return std::nullopt;
       }},
      {"--fingertip-tactile", "on|SWITCH",
       "a ZH2 with fingertip tactile nodes, and their switches (repeatable; listed below)",
       [&s](std::string_view v) {
         s.fingertip_tactile.emplace_back(v);
         return std::optional<std::string>{};
       }},
      {"--stream-fault", "RULE", "a stream rule, e.g. topic=tactile,every=10,drop (repeatable; see faults.hpp)",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto rule = zarn::sim::parse_stream_rule(v);
         if (!rule) return rule.error();
         o.faults.streams.push_back(std::move(*rule));
         return std::nullopt;
       }},
      {"--no-rate-control", "TOPIC", "TOPIC streams at its native rate without rate control (repeatable)",
       [&s](std::string_view v) {
         s.no_rate_control.emplace_back(v);
         return std::optional<std::string>{};
       }},
  };
}

// --zenoh and its settings: a device whose firmware (2.6.9 unless --firmware says otherwise later) speaks Zenoh on
// UDP, or (--zenoh-tcp) through this build's session on a loopback TCP endpoint, and announces port 7447 in its
// discovery reply.
std::vector<Option> zenoh_options_for(Settings& s) {
  // Builds the function for a setting that zenoh_device's options parse themselves. The name is
  // captured as a view of a string literal, which lives as long as the program.
  auto setting = [&s](std::string_view name) {
    return [&s, name](std::string_view v) { return zarn::sim::apply_zenoh_setting(s.zenoh_options, name, v); };
  };
  // Either road: a firmware below 2.7 whose discovery reply names port 7447.
  auto road = [&s](bool Settings::*which) {
    // The member pointer picks which of the two flags to set, so both roads share the rest. The
    // identity is written at the moment the option is read, and order matters: "--zenoh --firmware
    // 2.7.0" ends with 2.7.0, "--firmware 2.7.0 --zenoh" with 2.6.9. The announced data port and
    // --data-port follow the same rule.
    return [&s, which](std::string_view) {
      s.*which = true;
      s.sim.identity.firmware = {2, 6, 9};
      s.sim.identity.data_port = 7447;
      return std::optional<std::string>{};
    };
  };
  return {
      {"--zenoh", "", "speak Zenoh itself as a peer on UDP (firmware 2.6.9, port 7447 in discovery)", road(&Settings::zenoh)},
      // The hand's name while --zenoh still was the TCP router; tests written then keep working.
      {"--zenoh-udp", "", "the same as --zenoh", road(&Settings::zenoh)},
      {"--zenoh-tcp", "", "speak Zenoh through a router session on loopback TCP (firmware 2.6.9, port 7447 in discovery)",
       road(&Settings::zenoh_tcp)},
      {"--zenoh-lease-ms", "N", "with --zenoh: the lease it announces (default 10000)",
       [&s](std::string_view v) -> std::optional<std::string> {
         auto n = number<std::uint32_t>(v);
         // Both bounds are allowed. A negative number fails already in number, as the type is
         // unsigned, and gets the same message.
         if (!n || *n < 100 || *n > 600000) return "expected a lease of 100 to 600000 ms, got '" + std::string(v) + "'";
         s.zenoh_options.lease = std::chrono::milliseconds(*n);
         return std::nullopt;
       }},
      {"--zenoh-listen", "ENDPOINT",
       "with --zenoh: udp/<IPv4>:<port> (default udp/<--bind>:7447); with --zenoh-tcp: where its router listens "
       "(default tcp/127.0.0.1:7447)",
       setting("--zenoh-listen")},
      {"--zenoh-scouting", "", "with --zenoh-tcp: found by this user's sessions scouting on this host",
       setting("--zenoh-scouting")},
      {"--zenoh-capability", "full|json-pages|postcard-pages", "with --zenoh or --zenoh-tcp: how it answers a capability summary",
       setting("--zenoh-capability")},
      {"--zenoh-fault", "SWITCH",
       "with --zenoh or --zenoh-tcp: silent-capability, wrong-page-index, page-encoding-3, 17-nodes, page-count=N, long-node-name, "
       "long-resource-path, no-serial (repeatable)",
       setting("--zenoh-fault")},
  };
}

// The switches of a ZH2's control side, each an option of its own name.
std::vector<Option> hand_options_for(Settings& s) {
  // Option holds views, so the names with their dashes need storage that outlasts this call; a
  // static vector gives it. It is filled once and not changed afterwards, which keeps the views
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& sw : zarn::sim::hand_control_switches()) v.push_back("--" + std::string(sw.name));
    return v;
  }();
  std::vector<Option> out;
  const auto switches = zarn::sim::hand_control_switches();
  for (std::size_t i = 0; i < switches.size(); ++i) {
    // names was built from the same list in the same order, so index i means the same switch in
    // both.
    const zarn::sim::HandSwitch& sw = switches[i];
    out.push_back({names[i], sw.value, sw.help, [&s, name = sw.name](std::string_view v) {
                     // Stored without the dashes, as the hand's control side knows its switches by
                     // bare name; main adds "--" again in its messages. The list keeps the order
                     // of the command line, in which the switches are later applied.
                     s.hand_switches.emplace_back(name, v);
                     return std::optional<std::string>{};
                   }});
  }
  return out;
}

// --upgrade and what goes with it.
std::vector<Option> firmware_options_for(Settings& s) {
  // The entry for image making at the end serves the help text and refuses the option when it
  // stands anywhere but first: an entry here can take one value at most, and that option has four.
  return {
      {"--upgrade", "on|SWITCH", "the firmware side: upgrade, a ZH2's bundle and rollback (repeatable; switches below)",
       [&s](std::string_view v) {
         s.upgrade.emplace_back(v);
         return std::optional<std::string>{};
       }},
      {"--full-hand-upgrade", "", "with --upgrade: a ZH2 offers full_hand_upgrade (takes the bitmap 0xFFFFFFFF)",
       set_flag(s.firmware.full_hand_upgrade)},
      {"--tactile-online", "BITS", "a ZH2 reports its fingertip modules in tactile_online (bit i: finger i)",
       set_number(s.tactile_online)},
      {"--flash-log-records", "N", "a ZH2's flash log holds N seeded records (default 40)",
       set_number(s.flash_log.records)},
      {"--no-flash-log", "", "a ZH2 without the flash-log read-out (head, chunk_req, chunk)",
       set_flag(s.flash_log.offered, false)},
      {"--no-upgrade-count", "", "a ZH2 without upgrade_count", set_flag(s.upgrade_count, false)},
      {"--flash-fault", "RULE", "a flash-log fault, e.g. invalidate=3 (repeatable; listed below)",
       [&s](std::string_view v) {
         s.flash_faults.emplace_back(v);
         return std::optional<std::string>{};
       }},
      {"--make-image", "TYPE VERSION SIZE PATH", "write a firmware image of SIZE bytes in all to PATH and exit",
       [](std::string_view) { return std::optional<std::string>{"must come first, with its four values"}; }},
  };
}

// The device's own telemetry and its health-code frames; each scripting option implies what it scripts.
std::vector<Option> telemetry_options_for(Settings& s) {
  // Builds the function of an option that is parsed at once and switches telemetry on by itself,
  // so --telemetry need not be given too. `parse` returns a value or an error text, and `add`
  // stores the value. Both are captured by copy, because the parameters end with this call while
  // the function lives on in the option list.
  auto script = [&s](auto parse, auto add) {
    return [&s, parse, add](std::string_view v) -> std::optional<std::string> {
      auto parsed = parse(v);
      if (!parsed) return parsed.error();
      s.telemetry = true;
      add(std::move(*parsed));
      return std::nullopt;
    };
  };
  // A reference into the caller's settings, so the functions that capture it stay valid after this
  // one returns. Repeated ring options append their bytes to one image, in the order given.
  auto& t = s.telemetry_setup;
  return {
      {"--telemetry", "on|SWITCH",
       "telemetry/capability, telemetry/events and the telemetry ring (repeatable; switches below)",
       [&s](std::string_view v) {
         s.telemetry = true;
         return zarn::sim::apply_telemetry_switch(s.telemetry_setup, v);
       }},
      {"--telemetry-event", "FIELDS", "a packet the event stream sends, e.g. id=0xff01,node=1,seq=3 (repeatable)",
       script(zarn::sim::parse_event_packet, [&t](auto p) { t.packets.push_back(std::move(p)); })},
      {"--telemetry-ring", "FIELDS", "records the telemetry ring holds, e.g. id=0xff02,flags=8;id=0xff01,marker=23",
       script(zarn::sim::parse_ring_contents,
              [&t](auto b) { t.ring_image.insert(t.ring_image.end(), b.begin(), b.end()); })},
      {"--telemetry-fault", "RULE", "a fault of the telemetry ring's read-out, as --flash-fault (repeatable)",
       [&s](std::string_view v) {
         s.telemetry = true;
         s.telemetry_faults.emplace_back(v);
         return std::optional<std::string>{};
       }},
      {"--hms-frame", "FIELDS",
       "a frame of hms_codes, e.g. component=5,code=0x2003,fault_rising (repeatable: played in order, the last repeats)",
       [&s](std::string_view v) -> std::optional<std::string> {
         auto frame = zarn::sim::parse_hms_frame(v);
         if (!frame) return frame.error();
         // Does not switch telemetry on: these frames have their own step in
         // fit_telemetry_settings, which runs whether or not telemetry was asked for.
         s.hms_frames.push_back(std::move(*frame));
         return std::nullopt;
       }},
      {"--hms-history", "FIELDS",
       "a glove's error history hms_history, e.g. overflow=2;component=20,code=0x0102,active,count=3 (implies "
       "hms_codes)",
       [&s](std::string_view v) -> std::optional<std::string> {
         auto history = zarn::sim::parse_hms_history(v);
         if (!history) return history.error();
         s.hms_history = std::move(*history);
         return std::nullopt;
       }},
  };
}

// Fits what the telemetry options asked for; the error names the option.
std::optional<std::string> fit_telemetry_settings(zarn::sim::DeviceModel& model, Settings& s) {
  // Comes before the test for telemetry, since frames can be scripted without it. The frames are
  // moved out here, so the settings hold none afterwards. Without --health-codes they go out at 1
  // Hz.
  if (!s.hms_frames.empty()) {
    if (auto ok = zarn::sim::fit_hms_frames(model, std::move(s.hms_frames), s.health_codes_hz.value_or(1)); !ok) {
      return "--hms-frame: " + ok.error();
    }
  }
  // Drops no scripted event, ring record or ring rule: each option that stores one also sets this
  // flag.
  if (!s.telemetry) return std::nullopt;
  auto fitted = zarn::sim::fit_telemetry(model, s.telemetry_setup);
  if (!fitted) return "--telemetry: " + fitted.error();
  for (const std::string& rule : s.telemetry_faults) {
    if (!fitted->ring) return "--telemetry-fault: the ring is switched off";
    // apply answers with text, "ok" or a message. The caller prints "error: " itself, so the 7
    // characters of that prefix are cut here: "error: no such rule" becomes "--telemetry-fault: no
    // such rule".
    if (const std::string r = fitted->ring->apply(rule); r != "ok") {
      return "--telemetry-fault: " + (r.starts_with("error: ") ? r.substr(7) : r);
    }
  }
  return std::nullopt;
}

void print_help(const std::vector<Option>& options) {
  std::cout << "zarn-sim: a simulated zarn device (ZG1 glove, ZH1 or ZH2 hand) on loopback\n\n"
               "usage: zarn-sim [OPTIONS]\n\n";
  for (const auto& opt : options) {
    std::string left = "  " + std::string(opt.name);
    if (!opt.value.empty()) left += " " + std::string(opt.value);
    // Pads the left column to 30 characters, but leaves at least two blanks after a longer entry.
    // "  --pty" has 7 characters and is filled up to 30; an entry of 47 characters becomes 49, and
    // its help starts further right.
    left.resize(std::max<std::size_t>(left.size() + 2, 30), ' ');
    std::cout << left << opt.help << "\n";
  }
  std::cout << "  --help                      this text\n\n"
               "Standard input takes commands while it runs: fault RULE, stream-fault RULE, clear, silent on|off,\n"
               "cache on|off, disconnect-after N, disconnect, skew US,\n"
               "emf-degrade none|cut50|nan-channel|zero-feedback, emf-dropout FINGER SECONDS,\n"
               "emf-fault FINGER:row|col|all[:N] (emf-fault none clears), tactile-fault high:R,C|row:R|col:C\n"
               "(tactile-fault none clears),\n"
               "tactile-layout current|legacy|corrupt, tactile-press ZONE KPA|off, wear MODE,\n"
               "fingertip SWITCH, streams, hms-codes [COMPONENT:CODE,...], joint-error NODE CODE,\n"
               "node-online SCRIPT|off, flash-fault RULE, out-of-limit, hms-frame FIELDS, telemetry-event FIELDS,\n"
               "telemetry-ring FIELDS, telemetry-fault RULE, subscriptions PATH (how often a host subscribed to hms_codes\n"
               "or telemetry/events), and each ZH2 control switch above (--stall ... --seq) as NAME VALUE.\n";
  std::cout << "\nTelemetry switches (--telemetry SWITCH): " << zarn::sim::kTelemetrySwitchesHelp
            << ". FIELDS of an event or ring record: id=N,node=N,seq=N,flags=N,ts=N|unsynced,active_min=N,\n"
               "payload=HEX (ring: marker=N), records joined by ';'; or raw=HEX (record bytes), packet=HEX (an event\n"
               "packet exactly). FIELDS of hms_codes: component=C,code=X pairs, fault_rising, power_on_s=N,\n"
               "power_on_total_s=N, fault_free_sec=N, last_fall_s=N, missed=N, before_power_off=C:X (repeatable),\n"
               "before_power_off_missed=N, truncated=C (repeatable). FIELDS of hms_history: overflow=N, power_on_s=N,\n"
               "timestamp_us=N, then entries component=C,code=X,active,count=N,first_active_us=N,last_active_us=N,\n"
               "last_cleared_us=N, records joined by ';'.\n";
  std::cout << "\nFlash-log faults of a ZH2 (--flash-fault RULE, and the command flash-fault RULE):\n"
               "  legacy, foreign=K, invalidate=K, status=0xSS@OFFSET, short=N, cut=N, ok-empty, overlong,\n"
               "  head-len=N, bad-level=I, kv-missing=G.I, kv-kind=G.I, clear (see flash_log.hpp)\n";
  std::cout << "\nGlove wearer modes (--wear MODE, quoted when it has a blank, and the command wear MODE):\n"
            << zarn::sim::wear_modes_help();
  std::cout << "\nFingertip tactile switches (--fingertip-tactile, and the command fingertip-tactile SWITCH):\n  "
            << zarn::sim::fingertip_tactile_switches_help() << "\n";
  std::cout << "\nUpgrade switches (--upgrade SWITCH, and the command upgrade SWITCH; BITMAP: hand node bits):\n";
  for (const auto& sw : zarn::sim::firmware_switches()) {
    // The same padding with a column of 34. The value is joined by "=", as these are switches
    // written inside the value of one option.
    std::string left = "  " + std::string(sw.name);
    if (!sw.value.empty()) left += "=" + std::string(sw.value);
    left.resize(std::max<std::size_t>(left.size() + 2, 34), ' ');
    std::cout << left << sw.help << "\n";
  }
}

// Fills the settings from the arguments ("--name value" or "--name=value"); the error names the option.
std::optional<std::string> parse_args(int argc, char** argv, const std::vector<Option>& options, bool& help) {
  // Stops at the first error, with the options before it already applied; main then exits without
  // using them.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Ends the parsing, so nothing after the help option is checked, but an error before it is
      // still reported in its place.
      help = true;
      return std::nullopt;
    }
    std::optional<std::string_view> inline_value;
    // Splits at the first "=" only, so a value may hold more of them:
    // "--fault=type=hello,nth=1,drop" gives the value "type=hello,nth=1,drop". In the form with a
    // blank, the value is a separate argument that is not split at all.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto opt = std::ranges::find_if(options, [&](const Option& o) { return o.name == arg; });
    if (opt == options.end()) return "unknown option '" + std::string(arg) + "'";
    std::string_view value;
    if (!opt->value.empty()) {
      // An inline value counts even when it is empty: "--seed=" passes an empty text, which number
      // refuses, and does not take the next argument. Otherwise the next argument is the value
      // whatever it begins with, which lets "--clock-skew-us -250" through.
      if (inline_value) value = *inline_value;
      else if (i + 1 < argc) value = argv[++i];
      else return std::string(arg) + ": a value is missing";
    } else if (inline_value) {
      return std::string(arg) + " takes no value";
    }
    // The option's name goes in front here, once for all of them, so the functions in the tables
    // return only the reason.
    if (auto err = opt->set(value)) return std::string(arg) + ": " + *err;
  }
  return std::nullopt;
}

// Written to a temporary name beside the target and moved into place, so a reader never sees half a file.
int write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first in the condition so that it happens even after a short write. Its result
  // counts too, as buffered bytes may reach the disk only now and fail there.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror(("zarn-sim: error: " + path).c_str());
    // Removes what was written when the write or the move failed, so that no temporary file stays
    // beside the target.
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}

// Needs only the type, the side and the hand seed, so main can call it without starting a device.
// The same seed as a running glove's gives the model of that glove's wearer.
int write_hand_urdf(const zarn::sim::Identity& id, std::uint64_t hand_seed, const std::string& path) {
  if (id.type != zarn::sim::DeviceType::Glove) {
    std::cerr << "zarn-sim: error: --write-hand-urdf: only a zg1 glove has a wearer's hand\n";
    return 2;
  }
  return write_file(path, zarn::sim::wearer_hand_urdf(id.hand == zarn::sim::Handedness::Right, hand_seed));
}

// --make-image TYPE VERSION SIZE PATH: the simulated devices' own image convention (firmware_image.hpp).
int make_image(int argc, char** argv) {
  // Six counts the program's name and the option itself: the four values are argv[2] to argv[5].
  if (argc != 6) {
    std::cerr << "zarn-sim: error: --make-image takes TYPE VERSION SIZE PATH\n";
    return 2;
  }
  const auto type = zarn::sim::parse_device_type(argv[2]);
  const auto version = zarn::sim::parse_version(argv[3]);
  const auto size = number<std::size_t>(argv[4]);
  if (!type || !version || !size) {
    std::cerr << "zarn-sim: error: --make-image: expected zg1|zh1|zh2, X.Y.Z and a size in bytes, got '" << argv[2]
              << "' '" << argv[3] << "' '" << argv[4] << "'\n";
    return 2;
  }
  auto image = zarn::sim::make_firmware_image(*type, *version, *size);
  if (!image) {
    std::cerr << "zarn-sim: error: --make-image: " << image.error() << "\n";
    return 2;
  }
  // The bytes travel as a string, which may hold zeros: write_file goes by its size, not by a
  // terminator.
  return write_file(argv[5], std::string(image->begin(), image->end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the tables are built, since it takes four values and the parser gives an option
  // one at most. Exit codes here and below: 2 for arguments that are wrong or do not fit the
  // device, 1 for a file or a start that fails, 0 after a normal end.
  if (argc > 1 && std::string_view(argv[1]) == "--make-image") return make_image(argc, argv);
  Settings settings;
  // These lists point into `settings`, which must stay in place until parse_args returns.
  // parse_args takes the first entry of a matching name, so a name used in two tables would reach
  // only the earlier one.
  auto options = options_for(settings);
  for (auto& o : zenoh_options_for(settings)) options.push_back(std::move(o));
  for (auto& o : firmware_options_for(settings)) options.push_back(std::move(o));
  for (auto& o : hand_options_for(settings)) options.push_back(std::move(o));
  for (auto& o : telemetry_options_for(settings)) options.push_back(std::move(o));
  bool help = false;
  if (auto err = parse_args(argc, argv, options, help)) {
    std::cerr << "zarn-sim: error: " << *err << "\n";
    return 2;
  }
  if (help) {
    print_help(options);
    return 0;
  }
  // Comes before the start, so that writing the model opens no socket. The function checks the
  // device type itself.
  if (!settings.hand_urdf.empty()) {
    return write_hand_urdf(settings.sim.identity, settings.sim.hand_seed, settings.hand_urdf);
  }
  if (settings.wear && settings.sim.identity.type != zarn::sim::DeviceType::Glove) {
    std::cerr << "zarn-sim: error: --wear: only a zg1 glove has a wearer\n";
    return 2;
  }
  if (!settings.imu_mount.empty() && settings.sim.identity.type != zarn::sim::DeviceType::Glove) {
    std::cerr << "zarn-sim: error: --write-imu-mount: only a zg1 glove has IMUs\n";
    return 2;
  }
  // Gives a Zenoh hand its fixed plain-protocol port only when nobody chose otherwise. An explicit
  // --port stays, even 0, and --no-udp leaves udp_port empty, which the last test respects.
  if ((settings.zenoh || settings.zenoh_tcp) && !settings.port_given && settings.sim.udp_port) {
    settings.sim.udp_port = zarn::sim::kPlainHandPort;
  }
  // From here on settings.sim has been moved from and must not be read; use `o` until the start,
  // then the device.
  SimOptions o = std::move(settings.sim);
  if (!settings.frame_log.empty()) {
    // Opened before the device starts, so that the first frame is logged as well and a wrong path
    // ends the program early. Appending keeps the lines of earlier runs.
    std::FILE* frame_log = std::fopen(settings.frame_log.c_str(), "a");
    if (frame_log == nullptr) {
      std::perror(("zarn-sim: error: " + settings.frame_log).c_str());
      return 1;
    }
    // The file stays open for the life of the process.
    o.on_frame = [frame_log](const zarn::sim::ReceivedFrame& f) {
      std::fprintf(frame_log, "%s\n", zarn::sim::format_received(f).c_str());
      // Flushed line by line, so that a test reading the file while the simulator runs finds the
      // frames received so far.
      std::fflush(frame_log);
    };
  }

  // Signals are taken through a descriptor; blocked before the device thread starts, so it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A blocked signal stays pending and makes this descriptor readable, which wakes the poll below.
  // That lets the program end in the ordinary way, with its stops, rather than in the middle of a
  // step.
  const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // Copied now, because the options are moved into the simulator two lines below while the fitting
  // and the messages still need both values.
  const std::string bind = o.bind_address;
  const std::uint64_t seed = o.seed;
  auto sim = zarn::sim::Simulator::start(std::move(o));
  if (!sim) {
    std::cerr << "zarn-sim: error: " << sim.error().message() << "\n";
    return 1;
  }
  // Valid as long as `sim`, that is to the end of main. The sockets may be open already while the
  // steps below fit the device's other parts; a host should wait for "ready", which is printed
  // once all of them are in place.
  auto& device = **sim;
  if (!settings.imu_mount.empty()) {
    // The truth can be dereferenced because a device other than a glove was turned away earlier.
    // It is asked of the started device, and written before "ready", so a test that waits for that
    // line finds the file complete.
    if (const int rc = write_file(settings.imu_mount, zarn::sim::imu_mount_truth_json(*device.imu_mount_truth())); rc != 0) {
      return rc;
    }
  }
  device.model().set_clock_skew_us(settings.clock_skew_us);
  if (!settings.fingertip.empty()) {
    auto sensors = zarn::sim::fit_fingertip_sensors(device.model(), seed);
    if (!sensors) {
      std::cerr << "zarn-sim: error: --fingertip: " << sensors.error() << "\n";
      return 2;
    }
    for (const std::string& s : settings.fingertip) {
      // "on" does no more than fit the sensors, which has just happened. A switch on its own does
      // that too, so "on" is not needed beside it.
      if (s == "on") continue;
      if (const std::string r = (*sensors)->apply(s); r != "ok") {
        std::cerr << "zarn-sim: " << r << " (--fingertip " << s << ")\n";
        return 2;
      }
    }
  }
  if (!settings.node_online.empty()) zarn::sim::set_node_online_script(device.model(), settings.node_online);
  for (const std::string& topic : settings.no_rate_control) {
    if (auto ok = device.model().withhold_rate_control(topic); !ok) {
      std::cerr << "zarn-sim: error: --no-rate-control: " << ok.error() << "\n";
      return 2;
    }
  }
  if (!settings.fingertip_tactile.empty()) {
    if (auto ok = zarn::sim::fit_fingertip_tactile(device.model()); !ok) {
      std::cerr << "zarn-sim: error: --fingertip-tactile: " << ok.error() << "\n";
      return 2;
    }
    const auto nodes = zarn::sim::fitted_fingertip_tactile(device.model());
    for (const std::string& s : settings.fingertip_tactile) {
      if (s == "on") continue;
      if (const std::string r = nodes->apply(s); r != "ok") {
        std::cerr << "zarn-sim: " << r << " (--fingertip-tactile " << s << ")\n";
        return 2;
      }
    }
  }
  if (settings.hms_history) {
    if (device.model().identity().type != zarn::sim::DeviceType::Glove) {
      std::cerr << "zarn-sim: error: --hms-history: only a glove keeps an error history\n";
      return 2;
    }
    // The history is serialised once, here, and handed over as bytes. The stream that goes with it
    // runs at the --health-codes rate, or at 1 Hz when none was given.
    std::vector<std::uint8_t> bytes;
    zarn::core::serialize_postcard(*settings.hms_history, bytes);
    if (auto ok = zarn::sim::add_health_codes(device.model(), settings.health_codes_hz.value_or(1), bytes); !ok) {
      std::cerr << "zarn-sim: error: --hms-history: " << ok.error() << "\n";
      return 2;
    }
  }
  if (settings.health_codes_hz) {
    // Scripted, so that a frame of the control lines with a rising fault goes out once, as a device's edge does.
    if (auto ok = zarn::sim::fit_hms_frames(device.model(), {}, *settings.health_codes_hz); !ok) {
      std::cerr << "zarn-sim: error: --health-codes: " << ok.error() << "\n";
      return 2;
    }
  }
  if (auto err = fit_telemetry_settings(device.model(), settings)) {
    std::cerr << "zarn-sim: error: " << *err << "\n";
    return 2;
  }
  if (settings.tactile_online) {
    if (device.model().identity().type != zarn::sim::DeviceType::Zh2) {
      std::cerr << "zarn-sim: error: --tactile-online: only a zh2 hand has fingertip modules\n";
      return 2;
    }
    if (auto ok = zarn::sim::add_tactile_online(device.model(), *settings.tactile_online); !ok) {
      std::cerr << "zarn-sim: error: --tactile-online: " << ok.error() << "\n";
      return 2;
    }
  }
  if (device.model().identity().type == zarn::sim::DeviceType::Zh2) {
    // Uses the copy of the seed, since the options it came from have been moved away. Every ZH2
    // gets its log and its history here, whether or not a flash option was given.
    settings.flash_log.seed = seed;
    auto log = zarn::sim::fit_flash_log(device.model(), settings.flash_log);
    auto history = zarn::sim::fit_hand_history(device.model(), settings.upgrade_count);
    if (!log || !history) {
      // Either step may have failed: if the log is there, it was the history, and otherwise the
      // log's own error is shown.
      std::cerr << "zarn-sim: error: flash log: " << (log ? history.error() : log.error()) << "\n";
      return 2;
    }
    for (const std::string& s : settings.flash_faults) {
      if (const std::string r = (*log)->apply(s); r != "ok") {
        std::cerr << "zarn-sim: " << r << " (--flash-fault " << s << ")\n";
        return 2;
      }
    }
  }
  if (!settings.hand_switches.empty()) {
    auto hand = zarn::sim::fitted_hand_control(device.model());
    // Empty for a device without this control side. The message then names the first switch that
    // was given, as all of them fail for the same reason.
    if (!hand) {
      std::cerr << "zarn-sim: error: --" << settings.hand_switches.front().first << ": only a zh2 hand has it\n";
      return 2;
    }
    for (const auto& [name, value] : settings.hand_switches) {
      if (const std::string r = hand->apply(name, value); r != "ok") {
        std::cerr << "zarn-sim: " << r << " (--" << name << ")\n";
        return 2;
      }
    }
  }
  // Unlike the parts above, the firmware side is given the whole device and not just its model.
  if (!settings.upgrade.empty()) {
    auto fw = zarn::sim::fit_firmware(device, settings.firmware);
    if (!fw) {
      std::cerr << "zarn-sim: error: --upgrade: " << fw.error() << "\n";
      return 2;
    }
    for (const std::string& s : settings.upgrade) {
      if (s == "on") continue;
      if (const std::string r = (*fw)->apply(s); r != "ok") {
        std::cerr << "zarn-sim: " << r << " (--upgrade " << s << ")\n";
        return 2;
      }
    }
  }
  // Declared after `sim`, so on every return they are destroyed before the simulator they were
  // started on.
  std::unique_ptr<zarn::sim::ZenohDevice> zenoh_device;
  std::unique_ptr<zarn::sim::ZenohHand> zenoh_hand;
  if (settings.zenoh && settings.zenoh_tcp) {
    std::cerr << "zarn-sim: error: --zenoh and --zenoh-tcp exclude each other\n";
    return 2;
  }
  if (settings.zenoh && settings.zenoh_options.scouting) {
    std::cerr << "zarn-sim: error: --zenoh-scouting: only with --zenoh-tcp (the hand on UDP is found by its discovery reply)\n";
    return 2;
  }
  if (settings.zenoh) {
    zarn::sim::ZenohDeviceOptions z = settings.zenoh_options;
    if (z.listen == zarn::sim::kZenohDeviceListen) z.listen = "udp/" + bind + ":7447";
    auto started = zarn::sim::ZenohHand::start(device, std::move(z));
    if (!started) {
      std::cerr << "zarn-sim: error: --zenoh: " << started.error() << "\n";
      return 1;
    }
    zenoh_hand = std::move(*started);
    std::cout << "zenoh " << zenoh_hand->locator() << "\n";
  }
  if (settings.zenoh_tcp) {
    auto started = zarn::sim::ZenohDevice::start(device, settings.zenoh_options);
    if (!started) {
      std::cerr << "zarn-sim: error: --zenoh-tcp: " << started.error() << "\n";
      return 1;
    }
    zenoh_device = std::move(*started);
    for (const auto& at : zenoh_device->locators()) std::cout << "zenoh " << at << "\n";
  }
  const auto id = device.model().identity();
  std::cout << "device " << zarn::sim::to_string(id.type) << " " << id.sn << "\n";
  // Ports are asked of the device and not taken from the settings, because a port given as 0 is
  // known only once the socket is open.
  if (device.udp_port()) std::cout << "udp " << device.udp_address() << "\n";
  if (auto p = device.discovery_port()) std::cout << "discovery " << bind << ":" << *p << "\n";
  if (auto p = device.pty_path()) std::cout << "pty " << *p << "\n";
  // std::endl flushes, and with it the lines printed above. Into a pipe, output is buffered in
  // blocks, and a test waiting for this line would otherwise wait on.
  std::cout << "ready" << std::endl;

  // Holds input not yet ended by a newline, as one read may stop inside a command: "sile" and then
  // "nt on\n" make one line.
  std::string pending;
  bool stdin_open = true;
  while (!device.disconnected()) {
    // poll skips a negative descriptor. Once standard input has ended, its real descriptor would
    // be reported ready at once every time, and the loop would spin.
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
    // The limit of 100 ms is there for the loop's condition: a disconnect by the device makes
    // neither descriptor readable, and is noticed at the next turn at the latest.
    if (::poll(fds, 2, 100) < 0) continue;
    // Looked at before the input, so a stop signal wins over commands that arrived in the same
    // turn. The signal itself need not be read, as the first one ends the loop.
    if (fds[0].revents & POLLIN) break;
    // A pipe whose writer is gone may report POLLHUP without POLLIN. The read then returns 0,
    // which is how the end of the input is found.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;  // no more commands; keep serving
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      // Runs every complete line that has arrived and leaves the rest for the next read. The erase
      // takes the newline along, so the search starts on the following command; an empty line
      // gives no answer.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        // Flushed after each command, so that a test can send one, wait for its answer and then go
        // on.
        if (!line.empty()) std::cout << zarn::sim::run_control_command(device, line) << std::endl;
      }
    }
  }
  // Tells the reader that the device ended the run; after a signal this line is missing unless the
  // device had disconnected as well.
  if (device.disconnected()) std::cout << "disconnected" << std::endl;
  // The Zenoh sides go first, since they were started on the device and it should still be running
  // while they stop.
  if (zenoh_device) zenoh_device->stop();
  if (zenoh_hand) zenoh_hand->stop();
  device.stop();
  return 0;
}
