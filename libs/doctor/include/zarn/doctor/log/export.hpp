#pragma once
// The redacted log export: the discovered log files copied into {output_dir}/logs/{date}/{file name}, text logs
// redacted and device dumps byte for byte. Each file is first copied to a private staging directory (one
// consistent read of a log still being written), the tree is assembled in a hidden directory beside the output and
// swapped into place at the end, so that the output is never seen half-filled. A file that fails is recorded and
// the others go on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/error.hpp"
#include "zarn/doctor/log/discovery.hpp"

namespace zarn::doctor {

struct LogExportOptions {
  bool parallel = false;
  unsigned workers = 0;  // 0 counts as 1
  std::filesystem::path output_dir;
  bool include_dumps = false;
  bool hash_identifiers = false;
  // Asked between the slices of every file: true ends the export with IoError::interrupted(), nothing of it left.
  StopCheck stop = {};
  // Told every slice read, of the staging copy and of the redaction (or the dump's copy): twice the selected files'
  // sizes in all. Called from the workers, several at once.
  ByteCount progress = {};
};

struct ExportedLogFile {
  std::string path;  // "logs/{YYYY-MM-DD}/{file name}"
  std::string kind;  // "log" or "dump"
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ExportedLogFile&, const ExportedLogFile&) = default;
};

struct LogExportFailure {
  std::string stage;                // "staging", "redaction" or "export"
  std::optional<std::string> path;  // the file name, when it is a plain relative name
  std::string error;                // redacted, identifiers hashed

  friend bool operator==(const LogExportFailure&, const LogExportFailure&) = default;
};

struct LogExportResult {
  std::filesystem::path output_dir;
  std::vector<ExportedLogFile> files;      // sorted by path
  std::vector<LogExportFailure> failures;  // in file order
  std::size_t selected = 0;
};

// Per-file problems are failures in the result; set-up and swap problems are the error (its text redacted too),
// and the output directory then keeps what it held.
std::expected<LogExportResult, IoError> export_logs(const std::vector<LogFile>& files, const LogExportOptions& options);

// 1 without `parallel`, else the smaller of the selected files and `workers` (0 counting as 1); with fewer than two
// the files are exported in turn.
std::size_t log_export_worker_count(std::size_t selected, const LogExportOptions& options);

std::expected<ExportedLogFile, LogExportFailure> export_one_log(const LogFile& file,
                                                                const std::filesystem::path& staging_dir,
                                                                const std::filesystem::path& assembly_dir,
                                                                const LogExportOptions& options);

// A copy of the file in the staging directory under its own name, or "{stem}_{n}{extension}" while that is taken.
std::expected<std::filesystem::path, IoError> stage_log_file(const LogFile& file,
                                                             const std::filesystem::path& staging_dir,
                                                             const StopCheck& stop = {}, const ByteCount& count = {});

}  // namespace zarn::doctor
