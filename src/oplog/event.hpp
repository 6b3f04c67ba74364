#pragma once
// The records of the command event log: one when a command starts, one when it has finished.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/json_value.hpp"

namespace zarn::cli::oplog {

struct CommandLayer {
  std::vector<std::string> argv;  // the program path first
  std::optional<std::int32_t> exit_code = {};
  std::optional<double> duration_s = {};
  std::optional<std::string> error = {};  // the error and its causes joined by ": "
};

struct DeviceLayer {
  std::string sn;
  std::string device_type;  // "zarn_glove", "zarn_hand_2", "zarn_hand" or "unknown"
};

// The device operation a command performed: `op`, then its fields flattened into the same object (in ascending
// key order), then `result`, then `truncated` when set.
struct OperationLayer {
  std::string op;
  std::map<std::string, report::JsonValue> fields = {};
  std::optional<report::JsonValue> result = {};
  bool truncated = false;
};

struct Event {
  std::uint32_t schema_version = 1;
  std::string ts;     // UTC, RFC 3339 with "+00:00"
  std::string phase;  // "started" or "finished"
  CommandLayer command;
  std::optional<DeviceLayer> device = {};
  std::optional<OperationLayer> event = {};
};

// The record as one compact JSON line, without the line feed. Text that is not UTF-8 (an argument, say) is
// written with U+FFFD in place of the bad bytes, so that a record is never lost for it.
std::string to_json_line(const Event& event);

}  // namespace zarn::cli::oplog
