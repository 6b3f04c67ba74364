// The export's flow: select, stage and write each file (in turn or on a pool), swap the assembled tree into place.
#include "zarn/doctor/log/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/file_io.hpp"
#include "zarn/doctor/log/redaction.hpp"
#include "zarn/runtime/thread_pool.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;

namespace {

// Texts that leave the host pass the redaction with identifiers hashed.
std::string redacted(std::string_view text) { return redact_text(text, true); }

// Only the message is rewritten; the kind is kept, so callers can still tell an interruption from
// other errors.
IoError redacted(IoError e) {
  e.message = redacted(e.message);
  return e;
}

// The name as a failure's path: relative, of normal (and ".") components only, and a single one (a name with a
// separator could not be staged, and its parts say nothing about the file).
std::optional<std::string> failure_path(const std::string& name) {
  const fs::path p(name);
  if (name.empty() || name.find('/') != std::string::npos || p.has_root_path()) return std::nullopt;
  if (std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; })) return std::nullopt;
  return name;
}

// The file name is attached only when failure_path accepts it; otherwise the failure has no path,
// only its stage and redacted message.
LogExportFailure failure(std::string stage, const LogFile& file, const IoError& e) {
  return LogExportFailure{std::move(stage), failure_path(file.file_name), redacted(e.message)};
}

std::expected<void, IoError> copy_file_to(const fs::path& from, const fs::path& to, const StopCheck& stop,
                                          const ByteCount& count) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);  // tolerates another worker creating it first
  if (ec)
    return std::unexpected(
        detail::fs_error(ec, fmt::format("failed to create directory {}", to.parent_path().string())));
  // The source is opened before the destination is created, so an unreadable source leaves no
  // empty file behind.
  auto in = detail::open_read(from);
  if (!in) return std::unexpected(in.error());
  // Mode 0600 keeps a newly created copy readable by its owner alone.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("failed to create {}", to.string())));
  rt::Fd out(fd);
  // A copy that fails or is stopped midway is deleted, so no truncated file stays in the assembled
  // tree.
  if (auto r = detail::copy_fd(in->get(), from, out.get(), to, stop, count); !r) {
    ::unlink(to.c_str());
    return r;
  }
  // The result of closing counts, since some file systems report a failed write only then.
  return detail::close_fd(out, fmt::format("failed to close {}", to.string()));
}

// Removes what it names when the export ends, whatever the outcome.
struct RemoveOnExit {
  // An empty path disarms the guard; export_logs clears it once the assembly has become the
  // output.
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code overload is used because a file system exception must not leave a destructor;
    // a failed removal is ignored.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string errno_words(int err) { return std::error_code(err, std::generic_category()).message(); }

// Moves the assembled tree to the output, the previous output aside first and back if that fails.
std::expected<void, IoError> swap_into_place(const fs::path& assembly, const fs::path& output, const fs::path& parent) {
  std::error_code ec;
  std::optional<fs::path> backup;
  // symlink_status does not follow links, so a symbolic link at the output path counts as existing
  // even when its target is gone, and the link itself is moved aside.
  if (fs::exists(fs::symlink_status(output, ec))) {
    auto dir = detail::create_unique_dir(parent, ".zarn-output-backup-");
    if (!dir) return std::unexpected(dir.error());
    // Only the unique name is wanted: the output moves there.
    if (::rmdir(dir->c_str()) != 0)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to remove {}", dir->string())));
    if (detail::swap_rename(output.c_str(), dir->c_str()) != 0)
      return std::unexpected(
          IoError::from_errno(errno, fmt::format("failed to move {} to {}", output.string(), dir->string())));
    // Set only after the old output has really moved, so a value here means there is something to
    // restore or delete.
    backup = *dir;
  }
  if (detail::swap_rename(assembly.c_str(), output.c_str()) != 0) {
    // errno is saved at once because formatting the message may change it.
    const int err = errno;
    IoError rename_error =
        IoError::from_errno(err, fmt::format("failed to move {} to {}", assembly.string(), output.string()));
    if (!backup) return std::unexpected(rename_error);
    // If the old output cannot be put back either, the message names the backup's path, the place
    // where the user's earlier export now lies.
    if (detail::swap_rename(backup->c_str(), output.c_str()) != 0)
      return std::unexpected(
          IoError{IoErrorKind::Other, fmt::format("rename failed: {}; additionally failed to restore backup at {}: {}",
                                                  errno_words(err), backup->string(), errno_words(errno))});
    return std::unexpected(rename_error);
  }
  // The parent directory is synced before the backup is deleted, so that the renames are on disk
  // before the old output goes.
  detail::sync_dir(parent);
  // unlink handles an old output that was a file or a link. For a directory Linux answers EISDIR,
  // and the whole tree is then removed.
  if (backup && ::unlink(backup->c_str()) != 0) {
    const int err = errno;
    std::string error = errno_words(err);
    bool removed = false;
    if (err == EISDIR) {
      fs::remove_all(*backup, ec);
      removed = !ec;
      if (ec) error = ec.message();
    }
    // The new output is already in place, so a backup that cannot be removed causes only a notice
    // on stderr and the export still succeeds.
    if (!removed)
      std::fprintf(stderr, "%s\n",
                   fmt::format("zarn-doctor: 已成功导出到 {}，但清理旧备份时失败（可手动删除 {}）: {}", output.string(),
                               backup->string(), error)
                       .c_str());
  }
  return {};
}

}  // namespace

std::size_t log_export_worker_count(std::size_t selected, const LogExportOptions& options) {
  // There are never more workers than files: 3 files with 8 workers give 3. A worker setting of 0
  // is raised to 1.
  return options.parallel ? std::min<std::size_t>(selected, std::max(options.workers, 1u)) : 1;
}

// Stages a copy of the log, writes its exported form into the assembly and measures the result. An
// error at any step becomes a failure for this file alone, labelled with the step, so the other
// files go on.
std::expected<ExportedLogFile, LogExportFailure> export_one_log(const LogFile& file, const fs::path& staging_dir,
                                                                const fs::path& assembly_dir,
                                                                const LogExportOptions& options) {
  auto staged = stage_log_file(file, staging_dir, options.stop, options.progress);
  if (!staged) return std::unexpected(failure("staging", file, staged.error()));
  // For example "logs/2025-01-31/cli_2025-01-31.log". It is reported relative to the tree's root,
  // so it stays correct after the assembly is moved to the output.
  const std::string relative = fmt::format("logs/{}/{}", format_log_date(file.date), file.file_name);
  const fs::path destination = assembly_dir / relative;
  auto written = file.is_dump ? copy_file_to(*staged, destination, options.stop, options.progress)
                              : redact_file(*staged, destination, RedactionOptions::for_this_host(options.hash_identifiers),
                                            options.stop, options.progress);
  if (!written) return std::unexpected(failure("redaction", file, written.error()));
  // The size is taken from the written file, because redaction can change a log's length.
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0)
    return std::unexpected(
        failure("export", file,
                IoError::from_errno(errno, fmt::format("failed to read metadata of {}", destination.string()))));
  return ExportedLogFile{relative, file.is_dump ? "dump" : "log", static_cast<std::uint64_t>(st.st_size)};
}

std::expected<LogExportResult, IoError> export_logs(const std::vector<LogFile>& files,
                                                    const LogExportOptions& options) {
  // "out/" names the directory out, whose parent receives the assembly.
  const fs::path output = options.output_dir.has_filename() ? options.output_dir : options.output_dir.parent_path();
  const fs::path parent = detail::parent_or_dot(output);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(
        redacted(detail::fs_error(ec, fmt::format("failed to create directory {}", parent.string()))));
  // The assembly is built beside the output because a rename cannot cross file systems.
  auto assembly = detail::create_unique_dir(parent, ".zarn-logs-export-");
  if (!assembly) return std::unexpected(redacted(assembly.error()));
  // Created right after the directory, so every return below, early or not, removes it unless the
  // path has been cleared.
  RemoveOnExit assembly_guard{*assembly};

  std::vector<const LogFile*> selected;
  for (const LogFile& f : files)
    if (!f.is_dump || options.include_dumps) selected.push_back(&f);
  LogExportResult result;
  result.output_dir = options.output_dir;
  // With nothing selected, an earlier output is left untouched and the empty assembly is removed
  // by its guard.
  if (selected.empty()) return result;

  // If the system's temporary directory cannot be determined, /tmp is used.
  const fs::path temp = fs::temp_directory_path(ec);
  auto staging = detail::create_unique_dir(ec ? fs::path("/tmp") : temp, "zarn-logs-");
  if (!staging) return std::unexpected(redacted(staging.error()));
  RemoveOnExit staging_guard{*staging};

  const std::size_t workers = log_export_worker_count(selected.size(), options);
  // One slot per selected file, allocated up front: each worker writes only its own slot and the
  // vector never grows, so no lock is needed. A slot stays empty when the stop request came before
  // its file was started.
  std::vector<std::optional<std::expected<ExportedLogFile, LogExportFailure>>> outcomes(selected.size());
  const auto stopped = [&] { return options.stop && options.stop(); };
  const auto run = [&](std::size_t i) {
    if (!stopped()) outcomes[i] = export_one_log(*selected[i], *staging, *assembly, options);
  };
  if (workers < 2) {
    for (std::size_t i = 0; i < selected.size(); ++i) run(i);
  } else {
    auto pool = rt::ThreadPool::create(workers, "log-export");
    if (!pool)
      return std::unexpected(IoError{
          IoErrorKind::Other, fmt::format("failed to start the export's workers: {}", rt::to_string(pool.error()))});
    // The tasks hold run by reference, and through it the outcomes and both directories, so
    // wait_idle has to return before this scope is left or the outcomes are read.
    for (std::size_t i = 0; i < selected.size(); ++i) (*pool)->post([&run, i] { run(i); });
    (*pool)->wait_idle();
  }
  // An interrupted export leaves nothing: the guards remove the staged copies and the assembly.
  if (stopped()) return std::unexpected(IoError::interrupted());
  // Every slot is dereferenced without a test, which relies on stop staying true once it has
  // returned true: a skipped file must lead to the interrupted return above.
  for (auto& outcome : outcomes) {
    if (outcome->has_value())
      result.files.push_back(std::move(**outcome));
    else
      result.failures.push_back(std::move(outcome->error()));
  }

  if (auto swapped = swap_into_place(*assembly, output, parent); !swapped)
    return std::unexpected(redacted(swapped.error()));
  assembly_guard.path.clear();  // it is the output now
  // Paths are compared component by component, so the order is by day and then by file name,
  // whichever worker finished first.
  std::sort(result.files.begin(), result.files.end(),
            [](const auto& a, const auto& b) { return fs::path(a.path) < fs::path(b.path); });
  // Counts failed files too, so it equals the number of exported files plus the number of
  // failures.
  result.selected = selected.size();
  return result;
}

}  // namespace zarn::doctor
