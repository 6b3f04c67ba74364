#pragma once
// Which directories of a glove's calibration-data directory hold a complete tactile calibration run: the readers
// of a user's data (the bundle export and import) take only those.
//
//   if (is_complete_tactile_run(data_dir / "run_1767225600000")) copy_run(...);

#include <cstdint>
#include <filesystem>
#include <span>

namespace zarn::sdk {

// True when no path's file name begins with "step{step}_" and ends with ".bag" (exact, case-sensitive; a name
// that is not valid UTF-8 never matches).
bool run_step_bag_missing(std::span<const std::filesystem::path> bag_paths, std::uint32_t step);

// A name beginning "run_" and not ending ".partial", holding a bag of each of the steps 1 to 4.
bool is_complete_tactile_run(const std::filesystem::path& run_dir);

}  // namespace zarn::sdk
