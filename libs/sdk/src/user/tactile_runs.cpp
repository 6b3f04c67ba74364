#include "zarn/sdk/user/tactile_runs.hpp"

#include <string>

namespace zarn::sdk {

bool is_complete_tactile_run(std::string_view run_name, std::span<const std::filesystem::path> bag_paths) {
  if (!run_name.starts_with("run_") || run_name.ends_with(".partial")) return false;
  for (int step = 1; step <= 4; ++step) {
    const std::string prefix = "step" + std::to_string(step) + "_";
    bool found = false;
    for (const auto& bag : bag_paths) {
      const std::string name = bag.filename().string();
      found = found || (name.starts_with(prefix) && name.ends_with(".bag"));
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace zarn::sdk
