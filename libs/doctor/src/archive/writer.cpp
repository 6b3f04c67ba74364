// The directory packer on the SDK's ZipWriter: list, check, pack into a temporary file, sync, rename.
#include "zarn/doctor/archive/writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/file_io.hpp"
#include "support/path_rules.hpp"
#include "zarn/sdk/support/zip_writer.hpp"

namespace zarn::doctor {
namespace fs = std::filesystem;
using detail::fs_error;

namespace {

std::expected<void, IoError> list_into(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to read directory {}", dir.string())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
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

struct Packed {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

std::expected<Packed, IoError> pack(const fs::path& input_dir, int fd, const fs::path& tmp, int level) {
  auto files = list_files_recursive(input_dir);
  if (!files) return std::unexpected(files.error());
  sdk::ZipWriter zip(fd);
  Packed packed;
  for (const fs::path& file : *files) {
    const fs::path relative = file.lexically_relative(input_dir);
    if (!detail::is_safe_relative(relative))
      return std::unexpected(IoError{IoErrorKind::InvalidInput, "archive path must be a safe relative path"});
    auto in = detail::open_read(file);
    if (!in) return std::unexpected(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0)
      return std::unexpected(IoError::from_errno(errno, fmt::format("failed to read metadata of {}", file.string())));
    if (auto r = zip.begin_entry(detail::valid_utf8(relative.generic_string()), level); !r)
      return std::unexpected(zip_failure(r.error()));
    std::vector<char> buf(detail::kCopyChunk);
    for (;;) {
      const ssize_t n = detail::copy_read(in->get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno, fmt::format("failed to read {}", file.string())));
      }
      if (auto r = zip.write(std::span<const char>(buf.data(), static_cast<std::size_t>(n))); !r)
        return std::unexpected(zip_failure(r.error()));
    }
    if (auto r = zip.finish_entry(); !r) return std::unexpected(zip_failure(r.error()));
    ++packed.files;
    packed.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (auto r = zip.finish(); !r) return std::unexpected(zip_failure(r.error()));
  if (auto r = detail::sync_file(fd, tmp); !r) return std::unexpected(r.error());
  return packed;
}

}  // namespace

std::expected<std::vector<fs::path>, IoError> list_files_recursive(const fs::path& dir) {
  std::vector<fs::path> files;
  if (auto r = list_into(dir, files); !r) return std::unexpected(r.error());
  std::sort(files.begin(), files.end());  // path order compares component by component
  return files;
}

std::expected<ZipArchiveResult, IoError> write_zip_archive(const fs::path& input_dir, const fs::path& output,
                                                           int level) {
  std::error_code ec;
  if (!fs::is_directory(input_dir, ec))
    return std::unexpected(IoError{IoErrorKind::NotFound, "zip input must be a directory"});
  const fs::path dest_dir = detail::parent_or_dot(output);
  fs::create_directories(dest_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to create directory {}", dest_dir.string())));
  const fs::path input_real = fs::canonical(input_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to resolve {}", input_dir.string())));
  const fs::path dest_real = fs::canonical(dest_dir, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("failed to resolve {}", dest_dir.string())));
  if (detail::is_within(dest_real, input_real))
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "zip output must not be inside the input directory"});

  auto tmp = detail::create_unique_file(dest_dir, ".zarn-zip-");
  if (!tmp) return std::unexpected(tmp.error());
  const auto discard = [&](IoError e) {
    ::unlink(tmp->path.c_str());
    return std::unexpected(std::move(e));
  };
  auto packed = pack(input_dir, tmp->fd.get(), tmp->path, level);
  if (!packed) return discard(packed.error());
  if (auto r = tmp->fd.close(fmt::format("failed to close {}", tmp->path.string())); !r) return discard(r.error());
  if (::rename(tmp->path.c_str(), output.c_str()) != 0)
    return discard(IoError::from_errno(errno, fmt::format("failed to move {} to {}", tmp->path.string(), output.string())));
  detail::sync_dir(dest_dir);

  ZipArchiveResult result{output, packed->files, packed->bytes};
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0) result.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return result;
}

}  // namespace zarn::doctor
