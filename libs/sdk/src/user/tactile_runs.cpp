/*
 * Judges a calibration run complete when its name starts with run_, does not end in .partial, and
 * each of the steps 1 to 4 has a bag. The overload that takes a directory lists its .bag paths and
 * leaves the verdict to the other one.
 */
#include "user/tactile_runs.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zarn/core/postcard.hpp"

namespace zarn::sdk {

namespace fs = std::filesystem;

namespace {

bool is_text(const std::string& name) {
  return core::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

constexpr std::uint32_t kTactileRunSteps = 4;

}  // namespace

bool run_step_bag_missing(std::span<const fs::path> bag_paths, std::uint32_t step) {
  // The underscore closes the number, so step 1 does not match step10_x.bag.
  const std::string prefix = fmt::format("step{}_", step);
  for (const auto& path : bag_paths) {
    const std::string name = path.filename().native();
    if (is_text(name) && name.starts_with(prefix) && name.ends_with(".bag")) return false;
  }
  return true;
}

bool is_complete_tactile_run(std::string_view run_name, std::span<const fs::path> bag_paths) {
  if (!run_name.starts_with("run_") || run_name.ends_with(".partial")) return false;
  for (std::uint32_t step = 1; step <= kTactileRunSteps; ++step) {
    if (run_step_bag_missing(bag_paths, step)) return false;
  }
  return true;
}

bool is_complete_tactile_run(const fs::path& run_dir) {
  std::vector<fs::path> bags;
  std::error_code ec;
  for (fs::directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".bag") bags.push_back(it->path());
  }
  // A directory that cannot be listed to its end counts as incomplete, since the listing may lack
  // a bag.
  if (ec) return false;
  return is_complete_tactile_run(run_dir.filename().native(), bags);
}

}  // namespace zarn::sdk
