#pragma once
// Scripted reads of a ZH2's "node_online": a host that polls for its fingertip modules sees them come online
// one read after another, or sees every read fail.
//
//   auto script = zarn::sim::parse_node_online_script("0x10,0x10,0x01FFFFFF");   // or "fail"
//   zarn::sim::set_node_online_script(sim->model(), *script);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

// One step per read: the u32 the read answers, or none for a refused read.
using NodeOnlineScript = std::vector<std::optional<std::uint32_t>>;

// Comma-separated steps, each a number (decimal or 0x hexadecimal) or "fail"; the last step answers every later
// read. "off" (or nothing) is the empty script: the resource's own value again. The error names the bad step.
std::expected<NodeOnlineScript, std::string> parse_node_online_script(std::string_view text);

void set_node_online_script(DeviceModel& model, const NodeOnlineScript& script);
// How many reads of "node_online" the current script has answered.
std::size_t node_online_reads(const DeviceModel& model);

}  // namespace zarn::sim
