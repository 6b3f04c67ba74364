/*
 * Turns an event into JSON text, adding keys in output order because `ordered_json` keeps
 * insertion order. Optional parts without a value get no key at all.
 */
#include "oplog/event.hpp"

#include <zarn/nlohmann_json.hpp>

namespace zarn::cli::oplog {

std::string to_json_line(const Event& e) {
  nlohmann::ordered_json j;
  j["schema_version"] = e.schema_version;
  j["ts"] = e.ts;
  j["phase"] = e.phase;
  auto& command = j["command"];
  command["argv"] = e.command.argv;
  if (e.command.exit_code) command["exit_code"] = *e.command.exit_code;
  if (e.command.duration_s) command["duration_s"] = *e.command.duration_s;
  if (e.command.error) command["error"] = *e.command.error;
  if (e.device) j["device"] = {{"sn", e.device->sn}, {"device_type", e.device->device_type}};
  if (e.event) {
    auto& op = j["event"];
    op["op"] = e.event->op;
    // The fields share one object with `op`, `result` and `truncated`, so their keys must differ
    // from those names.
    for (const auto& [key, value] : e.event->fields) op[key] = value.get();
    if (e.event->result) op["result"] = e.event->result->get();
    if (e.event->truncated) op["truncated"] = true;
  }
  // No indentation, and line feeds inside strings are escaped, so the record stays on one line.
  // The default error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zarn::cli::oplog
