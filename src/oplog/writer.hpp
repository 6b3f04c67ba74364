#pragma once
// Appending records to the command event log. Nothing here fails towards the command: every problem is one
// warning, "failed to write operation log: " and its cause, and the record is lost.

#include <filesystem>
#include <optional>

#include "oplog/event.hpp"

namespace zarn::cli::oplog {

// One compact JSON line in one append-mode write, so that records of processes sharing the day's file never
// interleave. Missing directories are created; the file is opened and closed for each record.
void append_operation_log(const std::optional<std::filesystem::path>& path, const Event& event);

}  // namespace zarn::cli::oplog
