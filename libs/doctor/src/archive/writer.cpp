// The directory packer on the SDK's ZipWriter: list, check, pack into a temporary file, sync, rename.
#include "zarn/doctor/archive/writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/file_io.hpp"
#include "support/path_rules.hpp"
#include "zarn/sdk/support/zip_writer.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;
using detail::fs_error;

namespace {

// Appends the regular files below dir to out, depth first and in directory order; sorting is left
// to the caller. The first error ends the whole walk, with out holding what was found so far.
std::expected<void, IoError> list_into(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to read directory {}", dir.string())));
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
  // check of ec after the loop tells that from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a symbolic link is neither a regular file nor a
    // directory here and is skipped. That keeps the walk from looping through a link or leaving
    // the tree.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to read {}", it->path().string())));
    if (fs::is_regular_file(status)) {
      out.push_back(it->path());
    } else if (fs::is_directory(status)) {
      if (auto r = list_into(it->path(), out); !r) return r;
    }
  }
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to read directory {}", dir.string())));
  return {};
}

IoError zip_failure(const sdk::ZipError& e) {
  return IoError{e.kind == sdk::ZipErrorKind::InvalidName ? IoErrorKind::InvalidInput : IoErrorKind::Other, e.message};
}

// Totals of the input: bytes adds up the source files' sizes, not their compressed sizes.
struct Packed {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Writes the whole archive to fd, which stays the caller's; tmp only names it for the sync. The
// ZipWriter calls must keep their order: begin_entry, write, finish_entry for each file, then one
// finish. Any failure returns at once and leaves an incomplete archive behind fd.
std::expected<Packed, IoError> pack(const fs::path& input_dir, int fd, const fs::path& tmp, int level,
                                    const StopCheck& stop) {
  auto files = list_files_recursive(input_dir);
  if (!files) return std::unexpected(files.error());
  sdk::ZipWriter zip(fd);
  Packed packed;
  for (const fs::path& file : *files) {
    // Entry names are relative to the input: "/a/in" and "/a/in/x/y.txt" give "x/y.txt". The
    // computation is purely textual, hence the check that follows.
    const fs::path relative = file.lexically_relative(input_dir);
    if (!detail::is_safe_relative(relative))
      return std::unexpected(IoError{IoErrorKind::InvalidInput, "archive path must be a safe relative path"});
    auto in = detail::open_read(file);
    if (!in) return std::unexpected(in.error());
    struct stat st {};
    // Asks the open descriptor, not the path, so the size belongs to the very file being read even
    // if the name is replaced meanwhile.
    if (::fstat(in->get(), &st) != 0)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to read metadata of {}", file.string())));
    // generic_string gives "/" separators, the form ZIP entry names use.
    if (auto r = zip.begin_entry(detail::valid_utf8(relative.generic_string()), level); !r)
      return std::unexpected(zip_failure(r.error()));
    auto copied =
        detail::read_chunks(in->get(), file, [&](std::span<const char> chunk) -> std::expected<void, IoError> {
          if (auto r = zip.write(chunk); !r) return std::unexpected(zip_failure(r.error()));
          return {};
        }, stop);
    if (!copied) return std::unexpected(copied.error());
    if (auto r = zip.finish_entry(); !r) return std::unexpected(zip_failure(r.error()));
    ++packed.files;
    packed.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (auto r = zip.finish(); !r) return std::unexpected(zip_failure(r.error()));
  // Comes after finish, so that the archive's closing records are synced too, and before the
  // temporary file takes its final name.
  if (auto r = detail::sync_file(fd, tmp); !r) return std::unexpected(r.error());
  return packed;
}

}  // namespace

// Sorting makes the entry order independent of the order the file system lists names in. Compared
// by component, "a/b" comes before "a.txt", although as plain strings it would come after.
std::expected<std::vector<fs::path>, IoError> list_files_recursive(const fs::path& dir) {
  std::vector<fs::path> files;
  if (auto r = list_into(dir, files); !r) return std::unexpected(r.error());
  std::sort(files.begin(), files.end());  // path order compares component by component
  return files;
}

std::expected<ZipArchiveResult, IoError> write_zip_archive(const fs::path& input_dir, const fs::path& output,
                                                           int level, const StopCheck& stop) {
  std::error_code ec;
  // A failed query also counts as "not a directory", so a missing path, a regular file and an
  // unreadable one all give NotFound.
  if (!fs::is_directory(input_dir, ec))
    return std::unexpected(IoError{IoErrorKind::NotFound, "zip input must be a directory"});
  const fs::path dest_dir = detail::parent_or_dot(output);
  // Must precede the canonical call on dest_dir, which fails on a path that does not exist. An
  // existing directory is no error.
  fs::create_directories(dest_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to create directory {}", dest_dir.string())));
  // Both paths are resolved through links and ".." before they are compared; otherwise an output
  // reached through a link into the input would go unnoticed.
  const fs::path input_real = fs::canonical(input_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to resolve {}", input_dir.string())));
  const fs::path dest_real = fs::canonical(dest_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to resolve {}", dest_dir.string())));
  // The listing is taken while the temporary file already exists beside the output, so an output
  // such as /data/in/sub/out.zip for the input /data/in would make the archive pack itself.
  if (detail::is_within(dest_real, input_real))
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "zip output must not be inside the input directory"});

  // Filled from inside the callback, whose return type has room only for success or an error.
  Packed packed;
  auto written =
      detail::write_replacing(output, ".zarn-zip-", [&](int fd, const fs::path& tmp) -> std::expected<void, IoError> {
        auto p = pack(input_dir, fd, tmp, level, stop);
        if (!p) return std::unexpected(p.error());
        packed = *p;
        return {};
      });
  if (!written) return std::unexpected(written.error());
  detail::sync_dir(dest_dir);

  ZipArchiveResult result{output, packed.files, packed.bytes};
  struct stat st {};
  // The size of the finished archive on disk, as opposed to the input bytes counted in packed. A
  // failed stat does not fail the call, since the archive is already in place.
  if (::stat(output.c_str(), &st) == 0) result.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return result;
}

}  // namespace zarn::doctor
