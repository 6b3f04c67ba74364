#pragma once
// The executable's run-time control: one command per line on standard input, so that a test driving
// zarn-sim as a process can change its faults while it runs.
//
//   fault <rule>            add a reply rule (the text form of parse_reply_rule); counts restart
//   stream-fault <rule>     add a stream rule (the text form of parse_stream_rule); counts restart
//   clear                   no faults
//   silent on|off           stop / resume answering
//   cache on|off            answer retransmissions from the reply cache, or afresh
//   disconnect-after <n>    disconnect after n further replies (0: now)
//   disconnect              disconnect now
//   skew <us>               the device clock's skew in microseconds
//   streams                 one line per subscribed stream: "stream <path> rate=<hz> sent=<n> withheld=<n>"
//   fingertip <switch>      a switch of the fitted fingertip sensors (fingertip_sensors.hpp)
//   fingertip-tactile <switch>  a switch of the fitted fingertip tactile nodes (fingertip_tactile.hpp)
//   wear <mode>             what a glove's wearer does: cycle, hold <pose> or motion <name> (wear_mode.hpp)
//   upgrade <switch>        a switch of the firmware side (firmware.hpp; --help lists them)
//   <hand switch> [value]   a switch of a ZH2's control side, by its name (hand_control.hpp; --help lists them)
//   out-of-limit            a ZH2's count of clamped joint commands: "out-of-limit <n>"
//   hms-frame, hms-codes, telemetry-event, telemetry-ring, telemetry-fault, subscriptions
//                           the device's telemetry and health codes (run_telemetry_command, telemetry_script.hpp)
//
// Each command is answered with one line: "ok", or "error: " and what is wrong (after the lines it prints).

#include <string>
#include <string_view>

#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

std::string run_control_command(Simulator& sim, std::string_view line);

}  // namespace zarn::sim
