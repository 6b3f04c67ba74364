/*
 * Names the directories and files of calibration runs and creates the directories with access for
 * their owner only. allocate_run_directory forms an id from clock, source, handedness and uuid,
 * lets mkdir decide whether it is free, and sends the new directory through check_private_dir. It
 * does not create the base, so that must exist first, for instance through ensure_private_dir. The
 * naming functions only build text and touch no disk. Failures come back as a RunFileError:
 * InvalidInput for a path that is unfit, Io for a call that failed.
 */
#include "execute/executors/calibrate/calibration_recording/run_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/atomic_file.hpp"
#include "support/errno_text.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/home_dir.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;

constexpr int kRunIdAttempts = 16;
constexpr mode_t kPrivateDirMode = 0700;

RunFileError io_error(std::string message) { return {RunFileError::Kind::Io, std::move(message)}; }
RunFileError invalid_input(std::string message) { return {RunFileError::Kind::InvalidInput, std::move(message)}; }

RunFileError not_a_real_dir(const fs::path& dir) { return invalid_input(fmt::format("{} is not a real directory", dir.string())); }

// mkdir -p, each directory it makes private from its creation on.
RunFileResult<> make_dirs(const fs::path& dir) {
  // Ends the recursion for a relative path: "a/b" leads to "a" and then to an empty parent.
  if (dir.empty()) return {};
  struct stat st {};
  // Anything that exists is accepted, even a plain file or a link. ensure_private_dir leaves it to
  // check_private_dir to reject those.
  if (::stat(dir.c_str(), &st) == 0) return {};
  // The root is its own parent, so without this comparison "/" would recurse forever.
  if (const auto parent = dir.parent_path(); parent != dir) {
    if (auto made = make_dirs(parent); !made) return made;
  }
  // EEXIST is no failure: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(fmt::format("failed to create directory {}: {}", dir.string(), errno_text(errno))));
  }
  return {};
}

}  // namespace

std::string_view recording_source_label(RecordingSource source) {
  switch (source) {
    case RecordingSource::ZarnCli: return "zarn_cli";
    case RecordingSource::ZarnVerude: return "zarn_verude";
    case RecordingSource::ZarnSdk: return "zarn_sdk";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "zarn_sdk";
}

RunFileResult<fs::path> default_recordings_dir() {
  const auto home = home_dir();
  if (!home) return std::unexpected(io_error("cannot resolve home directory for calibration recordings"));
  return *home / ".zarn" / "calibration" / "recordings";
}

// Only the last directory is forced to 0700; parents that existed before keep their mode.
RunFileResult<> ensure_private_dir(const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) return made;
  return check_private_dir(dir);
}

RunFileResult<> check_private_dir(const fs::path& dir) {
  // Opened without following a link, and changed through that descriptor, so that nothing can swap the
  // directory for a link between the check and the chmod.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // What open reports for a link or for something that is not a directory. Both are faults of
    // the path, hence InvalidInput instead of Io.
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(not_a_real_dir(dir));
    return std::unexpected(io_error(fmt::format("failed to open directory {}: {}", dir.string(), errno_text(errno))));
  }
  const int changed = ::fchmod(fd, kPrivateDirMode);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (changed != 0) {
    return std::unexpected(io_error(fmt::format("failed to make directory {} private: {}", dir.string(), errno_text(err))));
  }
  return {};
}

// A new or renamed entry is sure to outlast a power loss only once its directory is synced.
// "run/full.mcap" syncs "run", while a bare "full.mcap" is refused.
RunFileResult<> sync_parent_dir(const fs::path& path) {
  if (!path.has_parent_path()) {
    return std::unexpected(invalid_input(fmt::format("{} has no parent directory", path.string())));
  }
  if (auto synced = log::sync_directory(path.parent_path()); !synced) {
    return std::unexpected(io_error(
        fmt::format("failed to sync directory {}: {}", path.parent_path().string(), synced.error())));
  }
  return {};
}

std::string sanitize_path_component(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Works byte by byte and keeps the length: "a/b" becomes "a_b", and a two-byte UTF-8 letter
    // becomes two underscores. Different names can thus end up the same; the index in the file
    // names keeps steps apart.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!kept) c = '_';
  }
  return out;
}

std::string step_file_name(std::uint64_t index, std::string_view pose_name) {
  // Index 7 with "fist pose" gives "steps/007-fist_pose.mcap". Three digits are a minimum, so
  // index 1000 is written in full.
  return fmt::format("steps/{:03}-{}.mcap", index, sanitize_path_component(pose_name));
}

std::string step_temp_file_name(std::uint64_t index, std::string_view pose_name, std::string_view uuid) {
  // A bare name without "steps/", so the caller chooses the directory.
  return fmt::format(".{:03}-{}.{}.tmp", index, sanitize_path_component(pose_name), uuid);
}

RunIdSource default_run_id_source() {
  return {[] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
          [] { return core::random_uuid(); }};
}

std::string calibration_run_id(SystemTime started, RecordingSource source, std::string_view handedness,
                               std::string_view uuid) {
  return fmt::format("{}-{}-{}-{}", compact_utc_millis(started), recording_source_label(source), handedness,
                     uuid.substr(0, 8));
}

RunFileResult<RunDirectory> allocate_run_directory(const fs::path& base, RecordingSource source,
                                                   std::string_view handedness, const RunIdSource& ids) {
  // Each pass takes a new uuid and a new time, so a retry does not repeat the id that was taken.
  for (int attempt = 0; attempt < kRunIdAttempts; ++attempt) {
    const std::string uuid = ids.uuid();
    RunDirectory run{calibration_run_id(ids.now(), source, handedness, uuid), {}};
    run.path = base / run.run_id;
    // mkdir both tests and claims the name in one step; a separate existence check would let two
    // runs take the same directory.
    if (::mkdir(run.path.c_str(), kPrivateDirMode) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(
          io_error(fmt::format("failed to create run directory {}: {}", run.path.string(), errno_text(errno))));
    }
    if (auto checked = check_private_dir(run.path); !checked) {
      std::error_code ignored;
      // Removes the directory just made, which is still empty. An error here is dropped so that
      // the caller gets the one from the check.
      fs::remove(run.path, ignored);
      return std::unexpected(std::move(checked.error()));
    }
    return run;
  }
  return std::unexpected(io_error("failed to allocate a unique calibration run id"));
}

}  // namespace zarn::sdk::calibration_recording
