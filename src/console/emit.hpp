#pragma once
// The one emission rule of every report record: human text, pretty JSON or one compact JSON line, on stdout.

#include <expected>
#include <functional>
#include <string>

#include "console/output_mode.hpp"
#include "error/error.hpp"

namespace zarn::cli::console {

// Human: `human()` and a newline. Json and Jsonl: `json()`, the record's text in the mode's layout (pretty with
// two-space indentation, or compact on one line), and a newline. A record that cannot be serialised (`json()`
// returns the error) is returned as that error and nothing is printed.
std::expected<void, Error> emit_report(OutputMode mode, const std::function<std::string()>& human,
                                       const std::function<std::expected<std::string, Error>()>& json);

}  // namespace zarn::cli::console
