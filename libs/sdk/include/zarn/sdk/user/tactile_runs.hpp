#pragma once
// Which tactile calibration runs of a device are complete, and so worth keeping, exporting or installing.

#include <filesystem>
#include <span>
#include <string_view>

namespace zarn::sdk {

// The run directory's name begins with "run_", does not end in ".partial", and for each k from 1 to 4 some bag's
// file name begins with "step{k}_" and ends in ".bag". Further bags do not matter.
bool is_complete_tactile_run(std::string_view run_name, std::span<const std::filesystem::path> bag_paths);

}  // namespace zarn::sdk
