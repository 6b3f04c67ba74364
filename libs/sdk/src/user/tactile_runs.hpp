#pragma once
// Which directories of a glove's calibration-data directory hold a complete tactile calibration run: the readers
// of a user's data (the bundle export and import) take only those.
//
//   if (is_complete_tactile_run(data_dir / "run_1767225600000")) copy_run(...);

#include <cstdint>
#include <filesystem>
#include <span>

#include "zarn/sdk/user/tactile_runs.hpp"

namespace zarn::sdk {

// True when no path's file name begins with "step{step}_" and ends with ".bag" (exact, case-sensitive; a name
// that is not valid UTF-8 never matches).
bool run_step_bag_missing(std::span<const std::filesystem::path> bag_paths, std::uint32_t step);

// The run directory as it is on disk: its name and the bags in it (see the public overload).
bool is_complete_tactile_run(const std::filesystem::path& run_dir);

}  // namespace zarn::sdk
