/*
 * Turns a release archive on disk into a staging directory holding the two programs, or into an
 * error. The archive is read twice through libarchive: check_entries walks the headers and refuses
 * anything but the expected pair, then install_release_archive opens the file again and extracts.
 * Both passes put each entry through check_entry, whose index into members() picks the installed
 * name, so an archived name never becomes a path on disk. The size limit is tested on the declared
 * size and again on the bytes actually produced.
 */
#include "commands/update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

struct Member {
  std::string_view archived;   // its name in the archive
  std::string_view installed;  // the installed file it becomes
};

// The order is part of the contract: check_entry returns a position in this array, which
// check_entries uses for its `seen` flags and install_release_archive uses to look up the
// installed name.
std::array<Member, 2> members(ArchiveKind kind) {
  if (kind == ArchiveKind::Zip) return {{{"zarn.exe", kFrontName}, {"zarn-command.exe", kCommandName}}};
  return {{{"zarn", kFrontName}, {"zarn-command", kCommandName}}};
}

Error not_the_pair(ArchiveKind kind) {
  const auto m = members(kind);
  return Error("release archive must contain exactly two root-level regular files named '" + std::string(m[0].archived) +
               "' and '" + std::string(m[1].archived) + "'");
}

Error too_large() { return Error("release binary exceeds maximum allowed size (256 MiB)"); }

// Only the format asked for is enabled, so a zip passed as TarGz fails instead of being recognised
// by its content. The unique_ptr frees the handle on the error paths too.
std::expected<Reader, Error> open_archive(const fs::path& path, ArchiveKind kind) {
  Reader reader(archive_read_new(), archive_read_free);
  if (kind == ArchiveKind::TarGz) {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  } else {
    archive_read_support_format_zip(reader.get());
  }
  if (archive_read_open_filename(reader.get(), path.c_str(), 65'536) != ARCHIVE_OK) {
    const std::string what = kind == ArchiveKind::Zip ? path.string() + " is not a valid zip archive"
                                                      : "cannot open " + path.string();
    // archive_error_string returns null when libarchive recorded no text, hence the fallback.
    return std::unexpected(Error::caused_by(what, Error(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable")));
  }
  return reader;
}

// Compares whole path components: "a/../zarn" is refused here, while "a..b" passes and is then
// refused by check_entry because it matches no member name.
bool unsafe_path(std::string_view name) {
  if (name.starts_with('/')) return true;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return true;
  }
  return false;
}

// The index of the member this entry is, or the error that refuses the archive.
std::expected<std::size_t, Error> check_entry(struct archive_entry* entry, ArchiveKind kind) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return std::unexpected(Error("release archive contains an invalid path"));
  const std::string_view name(raw);
  if (unsafe_path(name)) return std::unexpected(Error("release archive contains an unsafe path"));
  const auto m = members(kind);
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (name == m[i].archived) index = i;  // exactly the name: "./zarn" is another entry
  }
  // The name alone is not enough: a directory or symbolic link called "zarn" is refused by its
  // type. Hard links are tested separately, since the file type need not reveal them.
  if (!index || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
    return std::unexpected(not_the_pair(kind));
  }
  // The declared size is optional and only a claim by the archive, so this is an early refusal;
  // extract_entry counts the real bytes. A size equal to the limit passes.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kMaxReleaseBinaryBytes)) {
    return std::unexpected(too_large());
  }
  return *index;
}

// A first pass over the headers only: the archive is the pair and nothing else.
std::expected<void, Error> check_entries(const fs::path& path, ArchiveKind kind) {
  auto reader = open_archive(path, kind);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::array<bool, 2> seen{};
  std::size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    // Asking for the next header skips the data of the entry before it, so this pass writes
    // nothing.
    const int r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN lands here as well: an entry libarchive could read only with reservations
    // refuses the archive.
    if (r != ARCHIVE_OK) {
      return std::unexpected(Error(kind == ArchiveKind::Zip ? "cannot read zip entry" : "cannot read tar.gz entry"));
    }
    ++entries;
    auto index = check_entry(entry, kind);
    if (!index) return std::unexpected(std::move(index).error());
    // A second "zarn" finds seen[0] already set and is refused, rather than one copy silently
    // winning.
    if (seen[*index]) return std::unexpected(not_the_pair(kind));
    seen[*index] = true;
  }
  if (entries == 0) return std::unexpected(Error("release archive is empty"));
  // Strangers and duplicates have already returned, so both flags set means exactly two entries.
  if (!seen[0] || !seen[1]) return std::unexpected(not_the_pair(kind));
  return {};
}

std::expected<void, Error> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write may take fewer bytes than offered; the loop continues from the first byte not taken,
    // and retries when a signal interrupted the call.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error(std::strerror(errno)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The entry's data into a new file, at most one byte past the limit read.
std::expected<void, Error> extract_entry(struct archive* reader, const fs::path& target) {
  // O_EXCL makes an existing target an error instead of overwriting it, so a member that came
  // twice would also stop here.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return std::unexpected(Error::caused_by("failed to extract release binary", Error(std::strerror(errno))));
  // The Error argument is built before the call, so its errno text is taken before close can
  // change errno.
  const auto fail = [&](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  std::vector<char> buf(65'536);
  std::uint64_t copied = 0;
  for (;;) {
    // Room is never zero, because a larger `copied` has already returned. With exactly 268435456
    // bytes copied, room is 1: a further byte proves the member too large, while a read of 0
    // accepts it.
    const std::uint64_t room = kMaxReleaseBinaryBytes + 1 - copied;
    const la_ssize_t n = archive_read_data(reader, buf.data(), std::min<std::uint64_t>(buf.size(), room));
    if (n < 0) return fail(Error::caused_by("failed to extract release binary", Error(archive_error_string(reader) ? archive_error_string(reader) : "read error")));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Tested before the write, so the chunk that crosses the limit does not reach the disk.
    if (copied > kMaxReleaseBinaryBytes) return fail(too_large());
    if (auto ok = write_all(fd, buf.data(), static_cast<std::size_t>(n)); !ok) {
      return fail(Error::caused_by("failed to extract release binary", std::move(ok).error()));
    }
  }
  // The umask can reduce the mode given to open but does not affect fchmod, so the result is
  // exactly 0755. It comes before fsync so that the sync follows the last change to the file.
  if (::fchmod(fd, 0755) != 0) return fail(Error("failed to make downloaded binary executable"));
  if (::fsync(fd) != 0) return fail(Error::caused_by("failed to extract release binary", Error(std::strerror(errno))));
  ::close(fd);
  return {};
}

}  // namespace

// The header pass comes first, so a refused archive leaves `dir` without a staging directory.
std::expected<StagingDir, Error> install_release_archive(const fs::path& archive, ArchiveKind kind, const fs::path& dir) {
  if (auto ok = check_entries(archive, kind); !ok) return std::unexpected(std::move(ok).error());
  auto staging = StagingDir::create(dir);
  if (!staging) return std::unexpected(std::move(staging).error());
  // A fresh reader is needed because reading is sequential and the first pass ran to the end.
  auto reader = open_archive(archive, kind);
  if (!reader) return std::unexpected(std::move(reader).error());
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The file was checked whole just before and is ours alone (0600), so it reads the same again.
    auto index = r == ARCHIVE_OK ? check_entry(entry, kind) : std::unexpected(Error("cannot read release archive entry"));
    if (!index) return std::unexpected(std::move(index).error());
    const fs::path target = staging->path() / std::string(members(kind)[*index].installed);
    if (auto ok = extract_entry(reader->get(), target); !ok) return std::unexpected(std::move(ok).error());
  }
  return std::move(*staging);
}

}  // namespace zarn::cli::update
