#pragma once
// A tactile calibration's run directory inside the calibration-data directory: the jobs write into the staging
// name "run_{ms}.partial", and only a finished run is renamed to "run_{ms}".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zarn::sdk::calibrate_tactile {

struct RunDirNames {
  std::string staging;  // "run_{stamp}.partial"
  std::string final;    // "run_{stamp}"
};

// Milliseconds since the UNIX epoch; 0 when the clock reads earlier.
std::uint64_t run_stamp_ms();
RunDirNames run_dir_names(std::uint64_t stamp);

// Renames `data_dir/staging` to `data_dir/final`, never over an existing entry of that name (two runs stamped
// in the same millisecond). The I/O error's text on failure.
std::expected<void, std::string> finalize_run_dir(const std::filesystem::path& data_dir, const RunDirNames& names);

}  // namespace zarn::sdk::calibrate_tactile
