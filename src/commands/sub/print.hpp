#pragma once
// The text of one `sub` frame on standard output, in the three output modes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/output_mode.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::sub {

// Human: "[<seq>] <compact value>" or "[<seq>] <unrecognized message>". --json: {"len", "seq", "value"} pretty,
// keys sorted, null for what is absent. --jsonl: the value alone on one line, "null" when absent. Each ends in a
// newline.
std::string sub_frame_text(OutputMode mode, std::uint64_t seq, const std::optional<core::json::Value>& value,
                           std::optional<std::size_t> len);

}  // namespace zarn::cli::sub
