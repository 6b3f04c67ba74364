#pragma once
// The on-disk layout of a hand-model calibration run: private directories, the run id, the step file names and
// the directory sync every published file ends with.
//
//   base/                                      0700
//     20261214T200837.123Z-zarn_cli-left-1f2e3d4c/   0700, the run id
//       manifest.json  full.mcap               0600
//       steps/003-pinch_index_1.mcap           0600
//       .manifest.json.<uuid>.tmp, steps/.003-pinch_index_1.<uuid>.tmp   while being written

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/time_text.hpp"

namespace zarn::sdk::calibration_recording {

// Who started a run: "zarn_cli" (0), "zarn_verude" (1), "zarn_sdk" (2).
enum class RecordingSource : std::uint8_t { ZarnCli = 0, ZarnVerude = 1, ZarnSdk = 2 };
std::string_view recording_source_label(RecordingSource source);

struct RunFileError {
  enum class Kind : std::uint8_t { Io, InvalidInput, Serialization };
  Kind kind = Kind::Io;
  std::string message;
  friend bool operator==(const RunFileError&, const RunFileError&) = default;
};

template <class T = void>
using RunFileResult = std::expected<T, RunFileError>;

// ~/.zarn/calibration/recordings, where runs go unless the caller names another base ("cannot resolve home
// directory for calibration recordings" without a home directory).
RunFileResult<std::filesystem::path> default_recordings_dir();

// Creates the directory and its missing parents (mode 0700), then check_private_dir.
RunFileResult<> ensure_private_dir(const std::filesystem::path& dir);
// The directory itself, not followed through a link, must be a directory ("{} is not a real directory",
// invalid input); its mode becomes 0700.
RunFileResult<> check_private_dir(const std::filesystem::path& dir);
// Flushes the entries of the directory that holds the path ("{} has no parent directory", invalid input).
RunFileResult<> sync_parent_dir(const std::filesystem::path& path);

// Every byte other than an ASCII letter, digit, '-', '.' or '_' becomes '_' (so "é" gives "__").
std::string sanitize_path_component(std::string_view text);
// "steps/003-pinch_index_1.mcap": the index with at least three digits and the sanitized pose name.
std::string step_file_name(std::uint64_t index, std::string_view pose_name);
// ".003-pinch_index_1.<uuid>.tmp", the step file's temporary name inside `steps`.
std::string step_temp_file_name(std::uint64_t index, std::string_view pose_name, std::string_view uuid);

// Where a run id's time and random part come from; tests fix both.
struct RunIdSource {
  std::function<SystemTime()> now;   // default: the system clock
  std::function<std::string()> uuid;  // a hyphenated version-4 UUID; default: core::random_uuid
};
RunIdSource default_run_id_source();

// "<UTC start as 20261214T200837.123Z>-<source label>-<handedness>-<first 8 characters of the UUID>".
std::string calibration_run_id(SystemTime started, RecordingSource source, std::string_view handedness,
                               std::string_view uuid);

struct RunDirectory {
  std::string run_id;
  std::filesystem::path path;
};
// Creates a fresh run directory (0700) in the base directory, drawing a new run id while one is taken, at most
// 16 times ("failed to allocate a unique calibration run id").
RunFileResult<RunDirectory> allocate_run_directory(const std::filesystem::path& base, RecordingSource source,
                                                   std::string_view handedness, const RunIdSource& ids);

}  // namespace zarn::sdk::calibration_recording
