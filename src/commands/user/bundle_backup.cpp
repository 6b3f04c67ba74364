/*
 * Saves a user's artifacts by choosing the source directories, claiming a new directory under the
 * backup root and copying the sources into it. Nothing is claimed until at least one source is
 * known to hold a file, so an empty profile leaves no empty backup behind. The tree copy is a
 * mutual recursion: one function creates a directory, the other fills it and calls back for each
 * subdirectory. Inner helpers return plain text errors, which the entry point wraps into a
 * UserError.
 */
#include "commands/user/bundle_backup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "infra/user_artifacts.hpp"
#include "zarn/sdk/support/files.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::cli::user {
namespace {

namespace fs = std::filesystem;

UserError backup_failed(std::string message) {
  return UserError{.message = "failed to back up the previous artifacts: " + std::move(message),
                   .silent = false,
                   .kind = UserErrorKind::Failed};
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  // `create_directory` accepts a directory that already exists and leaves its mode to the umask,
  // so the mode is set explicitly in both cases.
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  return {};
}

// A fresh directory whose name nobody else holds: an existing name is never reused.
std::expected<fs::path, std::string> claim_backup_dir(const fs::path& root, const std::string& base) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", root.string(), ec.message()));
  for (unsigned k = 0;; ++k) {
    const fs::path candidate = root / (k == 0 ? base : fmt::format("{}_{}", base, k));
    // `mkdir` tests and creates in one step, so two processes cannot both claim a name. If "ann_5"
    // is taken, "ann_5_1" is tried next, then "ann_5_2".
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    // Only a taken name moves on to the next suffix; any other error would recur for every
    // candidate and the loop would not end.
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", candidate.string(), std::strerror(errno)));
  }
}

}  // namespace

bool dir_has_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // `is_directory` follows links, so the second test is what makes a link to a directory count
    // as content. A tree of nothing but empty directories yields false.
    if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
  }
  return false;
}

namespace {
// The entries of `from` into the existing directory `to`.
std::expected<void, std::string> copy_entries(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path target = to / it->path().filename();
    // The status describes the link itself, so a link to a directory is recreated as a link and
    // never descended into.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (fs::is_directory(st)) {
      if (auto inner = copy_dir_recursive(it->path(), target); !inner) return inner;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::none, ec);
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", it->path().string(), ec.message()));
  }
  // A failed `increment` turns the iterator into the end iterator, which leaves the loop normally;
  // this test catches that error.
  if (ec) return std::unexpected(fmt::format("{}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  if (auto made = make_private_dir(to); !made) return made;
  return copy_entries(from, to);
}

std::expected<std::optional<fs::path>, UserError> backup_user_artifacts(const sdk::UserInfo& user) {
  const auto root = infra::import_backup_root();
  // Having no backup root is not an error: the result is empty, just as when there is nothing to
  // copy.
  if (!root) return std::optional<fs::path>();
  const fs::path base = sdk::user_data_dir(user.user_id);
  std::vector<fs::path> sources;
  if (user.is_default) {
    for (const char* name : {"tactile", "params"}) {
      if (dir_has_files(base / name)) sources.push_back(base / name);
    }
  } else if (dir_has_files(base)) {
    sources.push_back(base);
  }
  if (sources.empty()) return std::optional<fs::path>();

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The name may come from a bundle or a hand-edited registry: it must stay one plain file name.
  auto dir = claim_backup_dir(*root, fmt::format("{}_{}", sdk::sanitize_file_name_part(user.display_name), ns));
  if (!dir) return std::unexpected(backup_failed(dir.error()));
  for (const auto& source : sources) {
    // Both layouts mirror the profile's data directory. Default's sources keep their own names, as
    // in "<backup>/tactile", while a named user's entries go straight into the backup directory,
    // which already exists.
    auto copied = user.is_default ? copy_dir_recursive(source, *dir / source.filename()) : copy_entries(source, *dir);
    if (!copied) return std::unexpected(backup_failed(copied.error()));
  }
  return std::optional<fs::path>(*dir);
}

}  // namespace zarn::cli::user
