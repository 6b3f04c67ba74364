// The bundle's name and place: the env id, where the file goes, and claiming it without replacing another export.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/logs/export/export.hpp"

namespace zarn::cli::logs {

namespace fs = std::filesystem;

std::string bundle_env_id(const zarn::doctor::HostSnapshot& snapshot) {
  const auto& id = snapshot.system.machine_id;
  // A missing id and an empty one are treated alike, so the bundle name never gets an empty field.
  // An id shorter than six characters comes back whole, since substr stops at the end.
  if (!id || id->empty()) return "unknown";
  return id->substr(0, 6);
}

std::expected<BundlePath, Error> resolve_bundle_output_path(const std::optional<fs::path>& output,
                                                            std::string_view name) {
  if (!output) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(ec.message());
    return BundlePath{cwd / name, true};
  }
  const std::string text = output->string();
  std::error_code ec;
  // The trailing separator is tested on the text, so "out/" means a directory even before it
  // exists. A plain "out" counts as one when it already is a directory; otherwise it is the file
  // itself.
  if (text.ends_with('/') || text.ends_with('\\') || fs::is_directory(*output, ec)) {
    return BundlePath{*output / name, true};
  }
  return BundlePath{*output, false};
}

std::expected<fs::path, Error> claim_bundle_path(const BundlePath& bundle) {
  if (!bundle.default_name) return bundle.path;
  const fs::path dir = bundle.path.parent_path();
  const std::string stem = bundle.path.stem().string();
  const std::string extension = bundle.path.extension().string();
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = n == 1 ? bundle.path : dir / (stem + "-" + std::to_string(n) + extension);
    // O_EXCL makes the test and the creation one step, so two exports started in the same second
    // cannot claim the same name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST || n == 10000) return fail(std::strerror(errno));
  }
}

}  // namespace zarn::cli::logs
