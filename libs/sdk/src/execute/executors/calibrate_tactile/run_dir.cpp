/*
 * Stamps, names and completes the run directory of a tactile calibration. One stamp gives both
 * names, so the staging and final directories of a run match, and the closing rename moves the
 * first to the second within the same data directory. An occupied final name is an error and
 * leaves the staging directory where it was.
 */
#include "execute/executors/calibrate_tactile/run_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>

namespace zarn::sdk::calibrate_tactile {

namespace fs = std::filesystem;

std::uint64_t run_stamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RunDirNames run_dir_names(std::uint64_t stamp) {
  return {fmt::format("run_{}.partial", stamp), fmt::format("run_{}", stamp)};
}

std::expected<void, std::string> finalize_run_dir(const fs::path& data_dir, const RunDirNames& names) {
  const fs::path from = data_dir / names.staging;
  const fs::path to = data_dir / names.final;
  // A plain rename would replace an existing empty directory of the final name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // errno is copied at once, since the calls below may overwrite it.
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the no-replace rename: refuse an existing name ourselves.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink of the final name also counts as
    // existing.
    if (fs::exists(fs::symlink_status(to, ec))) {
      err = EEXIST;
    } else if (std::rename(from.c_str(), to.c_str()) == 0) {
      return {};
    } else {
      err = errno;
    }
  }
  const std::error_code ec(err, std::generic_category());
  return std::unexpected(fmt::format("{} -> {}: {}", from.native(), to.native(), ec.message()));
}

}  // namespace zarn::sdk::calibrate_tactile
