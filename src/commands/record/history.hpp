#pragma once
// `record list`: the runs under the recordings root, newest first, with the status a lock probe gives live runs.
// Reads only.

#include <cstdint>
#include <optional>

#include "commands/command.hpp"
#include "report/recording.hpp"

namespace zarn::cli::record {

// The report of the root's run directories; `days`: only runs started within that many days of now.
std::expected<report::HistoryReport, Error> collect_recording_history(std::optional<std::uint32_t> days);
// Prints it; exit code 1 when some manifest could not be read.
CommandResult list_recording_history(OutputMode mode, std::optional<std::uint32_t> days);

}  // namespace zarn::cli::record
