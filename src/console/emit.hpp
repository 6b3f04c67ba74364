#pragma once
// The one emission rule of every report record: human text, pretty JSON or one compact JSON line, on stdout.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "console/output_mode.hpp"
#include "error/error.hpp"

namespace zarn::cli::console {

// Human: `human()` and a newline. Json: the record pretty-printed (two-space indentation). Jsonl: compact, one
// line. A record that cannot be serialised is returned as an error and nothing is printed.
std::expected<void, Error> emit_report(OutputMode mode, const std::function<std::string()>& human,
                                       const std::function<nlohmann::ordered_json()>& json);

// The JSON form of a record as the mode writes it (without the newline); throws on text that is not UTF-8.
std::string dump_json(const nlohmann::ordered_json& value, OutputMode mode);

}  // namespace zarn::cli::console
