/*
 * Collects what a running command reports about its device and operation, and builds the start and
 * finish records from it. Setters store whole layers under the context's mutex;
 * `finish_command_record` takes a copy of both layers and combines it with the arguments, exit
 * code and duration. An outcome has to be set before its result, because the result is attached to
 * the current operation.
 */
#include "oplog/context.hpp"

#include <zarn/nlohmann_json.hpp>

#include "format/format.hpp"

namespace zarn::cli::oplog {
namespace {

// Bytes of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  // Thresholds are tested from the highest down: 0xE2 gives 3 and 0xC3 gives 2, while ASCII and
  // continuation bytes fall through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The size of one character inside a JSON string.
std::size_t json_string_size(std::string_view ch) {
  if (ch.size() > 1) return ch.size();
  switch (ch[0]) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return static_cast<unsigned char>(ch[0]) < 0x20 ? 6 : 1;
  }
}

std::string now_text() {
  return format::rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

void CommandContext::set_device(std::string sn, std::string device_type) {
  std::lock_guard lock(m_);
  device_ = DeviceLayer{std::move(sn), std::move(device_type)};
}

void CommandContext::set_outcome(std::string op, std::map<std::string, report::JsonValue> fields) {
  std::lock_guard lock(m_);
  // Replaces the whole layer, so a result attached to the previous operation goes with it.
  operation_ = OperationLayer{std::move(op), std::move(fields)};
}

void CommandContext::set_result(const report::JsonValue& value) {
  std::lock_guard lock(m_);
  if (!operation_) return;
  const std::optional<std::string> text = value.compact();
  // A value without compact text is stored as it is, without a size check.
  if (!text || text->size() <= kResultLimit) {
    operation_->result = value;
    operation_->truncated = false;
    return;
  }
  // An oversized result changes type: it becomes a JSON string holding the start of its own text.
  // Quotes in that text are escaped again, so the prefix can be clearly shorter than the limit.
  operation_->result = report::JsonValue(nlohmann::ordered_json(json_string_prefix(*text)));
  operation_->truncated = true;
}

CommandContext::Layers CommandContext::layers() const {
  std::lock_guard lock(m_);
  return {device_, operation_};
}

void set_operation_device(CommandContext& context, std::string sn, std::string device_type) {
  context.set_device(std::move(sn), std::move(device_type));
}
void set_operation_outcome(CommandContext& context, std::string op, std::map<std::string, report::JsonValue> fields) {
  context.set_outcome(std::move(op), std::move(fields));
}
void set_operation_result(CommandContext& context, const report::JsonValue& value) { context.set_result(value); }

std::string json_string_prefix(std::string_view text, std::size_t limit) {
  std::size_t size = 2;  // the quotes
  std::size_t end = 0;
  while (end < text.size()) {
    // The minimum keeps a sequence cut off at the end of the text within bounds.
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
    const std::size_t add = json_string_size(text.substr(end, len));
    // With limit 5 and the text {"a":1}, the size goes from 2 to 3 for the brace and 5 for the
    // quote; the letter would make 6, so two characters remain.
    if (size + add > limit) break;
    size += add;
    end += len;
  }
  return std::string(text.substr(0, end));
}

Event begin_command_record(std::span<const std::string> args) {
  return Event{.ts = now_text(), .phase = "started", .command = {.argv = {args.begin(), args.end()}}};
}

Event finish_command_record(const CommandContext& context, std::span<const std::string> args, std::uint8_t exit_code,
                            std::chrono::nanoseconds elapsed, std::optional<std::string> error) {
  auto [device, operation] = context.layers();
  // Whole seconds and the remainder are converted separately, so 1,500,000,000 ns becomes 1 + 0.5
  // s.
  return Event{
      .ts = now_text(),
      .phase = "finished",
      .command = {.argv = {args.begin(), args.end()},
                  .exit_code = exit_code,
                  .duration_s = static_cast<double>(elapsed.count() / 1'000'000'000) +
                                static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9,
                  .error = std::move(error)},
      .device = std::move(device),
      .event = std::move(operation),
  };
}

}  // namespace zarn::cli::oplog
