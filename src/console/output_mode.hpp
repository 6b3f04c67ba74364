#pragma once

#include <cstdint>

namespace zarn::cli {

// Chosen once per invocation and passed to every command, renderer and report emitter.
enum class OutputMode : std::uint8_t {
  Human = 0,  // text lines and tables
  Json = 1,   // one pretty-printed JSON document (two-space indentation)
  Jsonl = 2,  // one compact JSON object per line and record
};

// `--jsonl` wins.
constexpr OutputMode output_mode_from(bool json, bool jsonl) {
  return jsonl ? OutputMode::Jsonl : json ? OutputMode::Json : OutputMode::Human;
}

constexpr bool is_machine(OutputMode mode) { return mode != OutputMode::Human; }

}  // namespace zarn::cli
