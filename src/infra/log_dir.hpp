#pragma once
// Where the tool keeps its own logs, and the day's file of the command event log.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace zarn::cli::infra {

// The directory named by ZARN_LOGS_DIR when that variable is set and not empty (unchanged, not checked), else
// .zarn/logs in the home directory; "could not determine log directory" without either.
std::expected<std::filesystem::path, Error> resolve_log_dir();
// The same directory as text (bytes that are not UTF-8 replaced), as `logs` shows it.
std::expected<std::string, Error> log_dir_text();

// "cli_" + the local date of `at` as "%Y-%m-%d" + ".jsonl".
std::string operation_log_file_name(std::chrono::system_clock::time_point at);
// Today's event log file in the log directory; none when there is no log directory.
std::optional<std::filesystem::path> operation_log_path();

}  // namespace zarn::cli::infra
