/*
 * Turns an optional output path into a concrete directory or file, with the working directory as
 * the fallback. Resolving creates nothing; create_parent_directories is the separate step that
 * makes the folders a file needs.
 */
#include "infra/output_path.hpp"

#include <sys/stat.h>

namespace zarn::cli::infra {
namespace {

std::expected<std::filesystem::path, Error> current_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return cwd;
}

}  // namespace

std::expected<std::filesystem::path, Error> resolve_output_directory(const std::optional<std::filesystem::path>& path) {
  if (path) return *path;
  return current_directory();
}

std::expected<std::filesystem::path, Error> resolve_output_file(const std::optional<std::filesystem::path>& path,
                                                                std::string_view default_name) {
  if (!path) {
    auto cwd = current_directory();
    if (!cwd) return cwd;
    return *cwd / default_name;
  }
  const std::string text = path->string();
  std::error_code ec;
  // A trailing separator marks a directory even if none exists yet: "out/" with the default name
  // "a.txt" gives "out/a.txt". If is_directory fails, the path is taken as a file.
  if (text.ends_with('/') || text.ends_with('\\') || std::filesystem::is_directory(*path, ec)) {
    return *path / default_name;
  }
  return *path;
}

std::expected<void, Error> create_parent_directories(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // mode 0777, reduced by the umask
  if (ec) return std::unexpected(Error(ec.message()));
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  // stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot
  // be examined.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zarn::cli::infra
