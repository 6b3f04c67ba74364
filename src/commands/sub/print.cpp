/*
 * Renders one received frame as the text `sub` prints, choosing the layout from the output mode
 * and substituting a placeholder when the frame has no value.
 */
#include "commands/sub/print.hpp"

namespace zarn::cli::sub {

std::string sub_frame_text(OutputMode mode, std::uint64_t seq, const std::optional<core::json::Value>& value,
                           std::optional<std::size_t> len) {
  using core::json::Value;
  switch (mode) {
    case OutputMode::Human:
      return "[" + std::to_string(seq) + "] " + (value ? core::json::dump(*value) : "<unrecognized message>") + "\n";
    case OutputMode::Json: {
      core::json::Object record;
      record.emplace("len", len ? Value::number(std::to_string(*len)) : Value());
      record.emplace("seq", Value::number(std::to_string(seq)));
      record.emplace("value", value ? *value : Value());
      return core::json::dump(Value(std::move(record)), /*pretty=*/true) + "\n";
    }
    case OutputMode::Jsonl:
      // A frame without value still gets its line, so a reader can match lines to frames by
      // counting.
      return (value ? core::json::dump(*value) : "null") + "\n";
  }
  return {};
}

}  // namespace zarn::cli::sub
