/*
 * Replaces a file by writing a temporary one, syncing it and renaming it over the target, so a
 * failure before the rename leaves the old content in place. The public functions differ in how
 * the temporary file is named and opened, and share one routine that runs the steps in a fixed
 * order and reports the one that failed. A global fault slot, guarded by a mutex, lets tests make
 * a chosen step fail.
 */
#include "log/atomic_file.hpp"

#include "support/errno_text.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/runtime/fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace zarn::sdk::log {
namespace {

using Step = AtomicWriteError::Step;

struct Fault {
  std::filesystem::path target;
  Step step;
  int error;
};

// Lets ordinary writes skip the mutex while no fault is set. The slot itself is read and changed
// only under the lock.
std::atomic<bool> g_fault_armed{false};
std::mutex g_fault_mu;
std::optional<Fault> g_fault;

// The errno a test asked this step of this write to fail with, or 0.
int injected(const std::filesystem::path& target, Step step) {
  if (!g_fault_armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_fault_mu);
  return g_fault && g_fault->step == step && g_fault->target == target ? g_fault->error : 0;
}

// Stays in the target's directory because rename cannot cross file systems. The uuid keeps
// concurrent writers apart: "a.json" becomes ".a.json.<uuid>.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + core::random_uuid() + ".tmp");
}

// write may take only part of the data, so the loop goes on with the rest: 4 of 10 bytes taken
// leaves 6. An interrupted call is repeated; on any other error errno is left for the caller to
// read.
bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The parent path of a bare file name is empty, and open rejects an empty path.
int open_directory(const std::filesystem::path& dir) {
  return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::expected<void, AtomicWriteError> write_and_rename(const std::filesystem::path& target,
                                                       const std::filesystem::path& tmp, std::span<const char> bytes,
                                                       int create_flags, const AtomicWriteOptions& options) {
  // Takes the error number as an argument because unlink may overwrite errno.
  const auto fail = [&](Step step, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{step, tmp, errno_text(err), err});
  };
  // The step's errno, or 0; a fault a test injected stands in for the call, which then does not run.
  const auto run = [&](Step step, auto&& call) -> int {
    if (const int err = injected(target, step); err != 0) return err;
    // errno is read right after the call, so a callable must return false only when its last
    // system call has set it.
    return call() ? 0 : errno;
  };

  rt::Fd file;
  if (const int err = run(Step::Create, [&] {
        file = rt::Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create_flags, options.mode));
        return file.get() >= 0;
      });
      err != 0) {
    // Does not unlink: when creation fails, whatever has that name was not made by this call.
    return std::unexpected(AtomicWriteError{Step::Create, tmp, errno_text(err), err});
  }
  if (const int err = run(Step::Write, [&] { return write_all(file.get(), bytes); }); err != 0) {
    return fail(Step::Write, err);
  }
  // Must come before the rename; otherwise a crash could leave the target's name on data that
  // never reached the disk.
  if (const int err = run(Step::Sync, [&] { return ::fsync(file.get()) == 0; }); err != 0) return fail(Step::Sync, err);
  // Closed explicitly because close can still report a write error, which a destructor would lose.
  if (const int err = run(Step::Sync, [&] { return file.close() == 0; }); err != 0) return fail(Step::Sync, err);

  // Opened before the rename, so that a directory that cannot be synced leaves the old file in place.
  rt::Fd dir;
  const int dir_err = run(Step::SyncDirectory, [&] {
    dir = rt::Fd(open_directory(target.parent_path()));
    return dir.get() >= 0;
  });
  // Without report_directory_sync the error is dropped and the rename goes ahead with no directory
  // sync.
  if (dir_err != 0 && options.report_directory_sync) return fail(Step::SyncDirectory, dir_err);
  if (const int err = run(Step::Replace, [&] { return ::rename(tmp.c_str(), target.c_str()) == 0; }); err != 0) {
    return fail(Step::Replace, err);
  }
  // After the rename the temporary name is gone, so there is nothing to unlink, and the target
  // already holds the new bytes even when this returns an error.
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && options.report_directory_sync) {
    const int err = errno;
    return std::unexpected(AtomicWriteError{Step::SyncDirectory, tmp, errno_text(err), err});
  }
  return {};
}

}  // namespace

std::string AtomicWriteError::message(std::string_view label, const std::filesystem::path& target) const {
  switch (step) {
    case Step::Create: return fmt::format("failed to create temporary {} {}: {}", label, temp.string(), text);
    case Step::Write: return fmt::format("failed to write temporary {} {}: {}", label, temp.string(), text);
    case Step::Sync: return fmt::format("failed to sync temporary {} {}: {}", label, temp.string(), text);
    case Step::Replace:
      return fmt::format("failed to replace {} {} with {}: {}", label, target.string(), temp.string(), text);
    case Step::SyncDirectory:
      return fmt::format("failed to sync the directory of {} {}: {}", label, target.string(), text);
  }
  return text;
}

std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::span<const char> bytes,
                                                              const AtomicWriteOptions& options) {
  // O_EXCL makes creation fail if the name already exists, so no other file is overwritten.
  return write_and_rename(target, temp_path_for(target), bytes, O_EXCL, options);
}

std::expected<void, AtomicWriteError> replace_file_through(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::span<const char> bytes) {
  // O_TRUNC lets a leftover temporary file be reused. Default options apply, so directory sync
  // failures are not reported.
  return write_and_rename(target, temp, bytes, O_TRUNC | O_NOFOLLOW, {});
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const char> bytes) {
  auto written = replace_file_atomically(target, bytes);
  // Keeps the system's text only; the step and the temporary path are dropped.
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  rt::Fd fd(open_directory(dir));
  // The fsync runs only if the open succeeded, so errno belongs to whichever call failed.
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

ScopedAtomicWriteFault::ScopedAtomicWriteFault(std::filesystem::path target, AtomicWriteError::Step step,
                                               int error) {
  std::lock_guard lock(g_fault_mu);
  g_fault = Fault{std::move(target), step, error};
  // Set after the slot is filled; the release store pairs with the acquire load in injected().
  g_fault_armed.store(true, std::memory_order_release);
}

ScopedAtomicWriteFault::~ScopedAtomicWriteFault() {
  std::lock_guard lock(g_fault_mu);
  g_fault.reset();
  g_fault_armed.store(false, std::memory_order_release);
}

}  // namespace zarn::sdk::log
