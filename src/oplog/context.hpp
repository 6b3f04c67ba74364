#pragma once
// What a command adds to its finish record (the device it worked on, the outcome of its device operation), and
// the building of the start and finish records. One context per invocation, shared by the dispatcher and the
// command's tasks; every access holds its lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oplog/event.hpp"

namespace zarn::cli::oplog {

// The largest compact JSON text a recorded result may have.
inline constexpr std::size_t kResultLimit = 65'536;

class CommandContext {
 public:
  // The last call of each setter wins.
  void set_device(std::string sn, std::string device_type);
  // Replaces the operation: this label and fields, no result, not truncated.
  void set_outcome(std::string op, std::map<std::string, report::JsonValue> fields);
  // Attaches the result to the current operation, cut to kResultLimit; ignored while there is no operation.
  void set_result(const report::JsonValue& value);

  struct Layers {
    std::optional<DeviceLayer> device;
    std::optional<OperationLayer> operation;
  };
  // Both under one lock, so that a command's task cannot slip a change in between.
  Layers layers() const;

 private:
  mutable std::mutex m_;
  std::optional<DeviceLayer> device_;
  std::optional<OperationLayer> operation_;
};

void set_operation_device(CommandContext& context, std::string sn, std::string device_type);
void set_operation_outcome(CommandContext& context, std::string op, std::map<std::string, report::JsonValue> fields);
void set_operation_result(CommandContext& context, const report::JsonValue& value);

// The longest prefix of `text` (cut between characters) whose encoding as a JSON string, quotes included, takes
// at most `limit` bytes. `text` is UTF-8, as a JSON serialiser writes it.
std::string json_string_prefix(std::string_view text, std::size_t limit = kResultLimit);

// schema_version 1, ts now, phase "started", argv only.
Event begin_command_record(std::span<const std::string> args);
// phase "finished" with the exit code, the time since the command started, the error text when it failed, and
// the device and operation the context holds.
Event finish_command_record(const CommandContext& context, std::span<const std::string> args, std::uint8_t exit_code,
                            std::chrono::nanoseconds elapsed, std::optional<std::string> error);

}  // namespace zarn::cli::oplog
