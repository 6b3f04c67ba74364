/*
 * Reads the owner and version out of a bundle's manifest and, for an import, first makes a private
 * copy of the bundle. stage_bundle_copy checks the opened file, copies it into a StagingFile and
 * parses the manifest from that copy; read_bundle_manifest parses the bundle where it lies. Both
 * go through manifest_fields, which opens the zip with open_bundle_zip and caps what it reads. The
 * staging file moves out in the result, so it lives as long as the caller keeps that result; on an
 * early return its destructor removes it. Creating the file and copying both stop when the bundle
 * run has been interrupted.
 */
#include "commands/user/bundle_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/user/zip_handles.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"

namespace zarn::cli::user {
namespace {

constexpr const char* kManifest = "manifest.json";

// Has to be called straight after the failing call, since a later library call may overwrite
// errno.
Error errno_error() { return Error(std::strerror(errno)); }

std::string archive_error(zip* z) { return zip_error_strerror(zip_get_error(z)); }

// The end pointer must reach the end of the text, so "1.5" and "1e3" are refused although
// from_chars reads a leading 1 from both. 4294967295 passes; 4294967296 gives result_out_of_range
// and so nullopt.
std::optional<std::uint32_t> unsigned_32(const core::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->as_number().text;
  std::uint32_t out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.starts_with('-')) return std::nullopt;
  return out;
}

}  // namespace

std::expected<StagingFile, Error> StagingFile::create() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(Error(ec.message()));
  // The process id in the name: a later run removes the copy of a process that was killed. Registered before it
  // is made, so that a forced exit finds it whenever it comes.
  for (;;) {
    std::string id = core::random_uuid();
    std::erase(id, '-');
    const auto name = dir / (".tmp-zarn-" + sdk::bundle_run::pid_tag() + id + ".zip");
    // A refused registration counts as an interruption, and nothing has been created by then.
    if (!sdk::bundle_run::track(name)) return std::unexpected(Error(sdk::bundle_run::interrupted_error().text));
    // O_EXCL fails with EEXIST when the name is taken, even by a symbolic link. Only that error
    // goes round the loop for a new id; others, such as a missing permission, end it.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return StagingFile(name);
    }
    // Saved before untrack, which could change errno.
    const int e = errno;
    sdk::bundle_run::untrack(name);
    if (e != EEXIST) return std::unexpected(Error(std::strerror(e)));
  }
}

StagingFile::~StagingFile() {
  // An empty path marks a moved-from object, whose file now belongs to another StagingFile. The
  // file is unlinked before it is untracked, so a forced exit between the two steps still has it
  // registered.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  sdk::bundle_run::untrack(path_);
}

std::expected<zip*, Error> open_bundle_zip(const std::filesystem::path& path, const std::filesystem::path& shown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  int code = 0;
  zip* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);  // owns fd on success
  // On failure libzip leaves the descriptor with the caller, so it is closed here; after success
  // zip_discard closes it and a second close would be wrong.
  if (archive == nullptr) {
    ::close(fd);
    if (code == ZIP_ER_EXISTS) {
      return std::unexpected(Error(fmt::format("invalid bundle zip: two entries of {} have the same name",
                                               (shown.empty() ? path : shown).string())));
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the zip_error_t, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(Error("invalid bundle zip: " + text));
  }
  return archive;
}

namespace {

struct ManifestFields {
  std::string owner_user_id;
  std::optional<std::uint32_t> manifest_version;
};

// `shown` only changes the path named in an error. A missing or mistyped field is not an error
// here: the owner comes back empty and the version as nullopt, and the caller decides what that
// means.
std::expected<ManifestFields, Error> manifest_fields(const std::filesystem::path& bundle,
                                                    const std::filesystem::path& shown = {}) {
  auto opened = open_bundle_zip(bundle, shown);
  if (!opened) return std::unexpected(std::move(opened).error());
  const std::unique_ptr<zip, ZipDiscard> archive(*opened);

  // Declared after the archive and therefore closed before it.
  const std::unique_ptr<zip_file, ZipFileClose> entry(zip_fopen(archive.get(), kManifest, 0));
  if (!entry) return std::unexpected(Error("missing manifest: " + archive_error(archive.get())));
  // The entry's declared size is not trusted: at most one byte past the cap is read.
  std::string text;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), chunk, sizeof chunk);
    if (n < 0) return std::unexpected(Error(zip_error_strerror(zip_file_get_error(entry.get()))));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kBundleEntryLimit) return std::unexpected(Error(fmt::format("bundle entry too large: {}", kManifest)));
  }

  auto manifest = core::json::parse(text);
  if (!manifest) return std::unexpected(Error("bad manifest: " + manifest.error().to_string()));
  const core::json::Value* owner = core::json::find_path(*manifest, {"owner", "sdkUserId"});
  return ManifestFields{
      .owner_user_id = owner != nullptr && owner->is_string() ? owner->as_string() : std::string(),
      .manifest_version = unsigned_32(manifest->is_object() ? core::json::find_path(*manifest, {"manifestVersion"})
                                                            : nullptr),
  };
}

UserError bundle_error(UserErrorKind kind, std::string message) {
  return UserError{.message = std::move(message), .silent = false, .kind = kind};
}

// Copies at most `limit` + 1 bytes; the count copied, or the errno.
std::expected<std::uint64_t, int> copy_capped(int from, int to, std::uint64_t limit) {
  // The loop still runs when total equals limit, so one more read tells a file that just fits from
  // one that goes on. The caller detects the second case by a total above limit.
  std::uint64_t total = 0;
  char chunk[1 << 16];
  while (total <= limit) {
    // EINTR out of this loop means a stop was requested, because read and write retry their own
    // EINTR instead of returning it.
    if (!sdk::bundle_run::checkpoint("copy")) return std::unexpected(EINTR);
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // write may take fewer bytes than asked: if 65536 were read and 40000 written, the next round
    // sends the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno);
      done += w;
    }
  }
  // Brings out write errors the kernel has held back, before the copy is used.
  if (::fsync(to) != 0) return std::unexpected(errno);
  return total;
}

}  // namespace

// The staging file is made first, so a temporary directory that cannot be used is reported before
// the bundle is looked at. Nothing is written to it here.
std::expected<BundleManifestInfo, Error> read_bundle_manifest(const std::filesystem::path& bundle) {
  auto staging = StagingFile::create();
  if (!staging) return std::unexpected(std::move(staging).error());

  struct stat st{};
  if (::stat(bundle.c_str(), &st) != 0) return std::unexpected(errno_error());
  if (static_cast<std::uint64_t>(st.st_size) > kBundleSizeLimit) {
    return std::unexpected(Error("bundle file exceeds size limit"));
  }
  auto fields = manifest_fields(bundle);
  if (!fields) return std::unexpected(std::move(fields).error());
  return BundleManifestInfo{.owner_user_id = std::move(fields->owner_user_id),
                            .manifest_version = fields->manifest_version,
                            .staging_file = std::move(*staging)};
}

std::expected<BundleManifestInfo, UserError> stage_bundle_copy(const std::filesystem::path& bundle) {
  const auto unreadable = [&](int err) {
    return bundle_error(UserErrorKind::FileNotFound, fmt::format("cannot read bundle {}: {}", bundle.string(), std::strerror(err)));
  };
  const int from = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected(unreadable(errno));
  struct stat st{};
  // The checks use the open descriptor, not the path, so they concern the same file that is copied
  // even if the path is replaced meanwhile.
  if (::fstat(from, &st) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int e = errno;
    ::close(from);
    return std::unexpected(unreadable(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(from);
    return std::unexpected(bundle_error(UserErrorKind::FileNotFound,
                                        "bundle path is a directory, not a bundle zip file: " + bundle.string()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kBundleSizeLimit) {
    ::close(from);
    return std::unexpected(bundle_error(UserErrorKind::InvalidBundle, "bundle file exceeds size limit"));
  }
  auto staging = StagingFile::create();
  if (!staging) {
    ::close(from);
    return std::unexpected(bundle_error(UserErrorKind::Failed, staging.error().message()));
  }
  // Without O_CREAT the file made by create() must still be there, and O_NOFOLLOW refuses a
  // symbolic link put in its place.
  const int to = ::open(staging->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (to < 0) {
    ::close(from);
    return std::unexpected(bundle_error(UserErrorKind::Failed, std::strerror(errno)));
  }
  const auto copied = copy_capped(from, to, kBundleSizeLimit);
  ::close(from);
  // Some file systems report a failed write only on close, so the result counts as part of the
  // copy.
  const bool closed = ::close(to) == 0;
  if (!copied) return std::unexpected(unreadable(copied.error()));
  if (!closed) return std::unexpected(bundle_error(UserErrorKind::Failed, std::strerror(errno)));
  // The file may have grown after the size check: the copy is what counts.
  if (*copied > kBundleSizeLimit) {
    return std::unexpected(bundle_error(UserErrorKind::InvalidBundle, "bundle file exceeds size limit"));
  }
  // Parses the copy but passes the operator's path, so that a duplicate-entry error does not name
  // the temporary file.
  auto fields = manifest_fields(staging->path(), bundle);
  if (!fields) return std::unexpected(bundle_error(UserErrorKind::InvalidBundle, fields.error().message()));
  return BundleManifestInfo{.owner_user_id = std::move(fields->owner_user_id),
                            .manifest_version = fields->manifest_version,
                            .staging_file = std::move(*staging)};
}

}  // namespace zarn::cli::user
