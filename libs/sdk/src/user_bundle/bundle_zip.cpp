/*
 * Opens a bundle zip, checks its entry table and unpacks its entries below a staging directory.
 * check_entries belongs before extract_to: extraction takes the entry count as given and does not
 * repeat the checks of encryption, compression method, file type and duplicates, though it
 * sanitizes each name again. Directories and files are created relative to open descriptors, one
 * path component at a time, so a link found below staging is not followed. Size limits are
 * enforced during extraction, on the bytes that were really inflated.
 */
#include "user_bundle/bundle_zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/errno_text.hpp"
#include "user_bundle/errors.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;


std::string archive_error(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

std::string code_error(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The message belongs to e, so it is copied into a string before zip_error_fini releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct FileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes the first path component alone: devices/x/y is judged by devices.
bool is_top_level_name(std::string_view first) {
  return first == kBundleManifestEntry || first == "devices" || first == "user";
}

// Opens (creating when absent) each directory of `rel` below `dir`, never through a link. The error is the
// system's text.
std::expected<rt::Fd, std::string> open_dirs(int dir, const fs::path& rel) {
  // A duplicate, so the walk can replace current at each step while the caller keeps its own
  // descriptor. An empty rel, as for a file at the top level, returns the duplicate of dir itself.
  rt::Fd current(::dup(dir));
  if (!current) return std::unexpected(errno_text(errno));
  for (const auto& part : rel) {
    // EEXIST is expected, since earlier entries may share the directory. Whether the existing name
    // is a real directory is settled by the openat below, which refuses links and other files.
    if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    rt::Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno_text(errno));
    current = std::move(next);
  }
  return current;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short write moves on and tries the rest: if 40000 of 65536 bytes were taken, 25536 remain
    // for the next turn.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `target` lies inside `root`, component by component.
bool is_within(const fs::path& root, const fs::path& target) {
  // Comparing components rather than characters keeps /a/stage2 out of /a/stage. A target equal to
  // root counts as inside. The test is on the text of the paths alone and resolves neither links
  // nor dot-dot parts.
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

// zip_discard closes the archive without writing anything back, which fits an archive that is only
// read.
void BundleZip::Close::operator()(zip* z) const { zip_discard(z); }

std::expected<BundleZip, SdkError> BundleZip::open(const fs::path& bundle) {
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(SdkError::path_not_found(fmt::format("bundle not found: {}", bundle.string())));
    return bundle_internal(fmt::format("failed to open {}: {}", bundle.string(), errno_text(errno)));
  }
  int code = 0;
  // ZIP_CHECKCONS has libzip run its stricter consistency checks while opening, so a zip whose
  // headers disagree fails here and not halfway through extraction.
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (z == nullptr) {
    ::close(fd);  // zip_fdopen owns the descriptor only when it succeeds
    if (code == ZIP_ER_EXISTS)
      return bundle_invalid("failed to read bundle zip: two entries have the same name");
    return bundle_invalid(fmt::format("failed to read bundle zip: {}", code_error(code)));
  }
  return BundleZip(z);
}

std::expected<void, SdkError> BundleZip::check_entries() const {
  const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
  if (count < 0) return bundle_invalid(fmt::format("failed to read bundle zip: {}", archive_error(zip_.get())));
  // Tested before the loop, so the set of names below stays bounded too.
  if (static_cast<std::uint64_t>(count) > kBundleMaxEntries) return bundle_invalid("bundle has too many entries");
  std::set<std::string> seen;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
      return bundle_invalid(fmt::format("failed to read zip entry {}: {}", i, archive_error(zip_.get())));
    const std::string name = st.name;
    // libzip marks in st.valid which fields it filled in. An entry whose compression method is not
    // reported is refused like one with an unsupported method.
    const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    const bool known_method = (st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                              (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
    if (encrypted || !known_method) return bundle_invalid(fmt::format("unsupported zip entry: {}", name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_.get(), i, 0, &opsys, &attributes) != 0)
      return bundle_invalid(fmt::format("failed to read zip entry {}: {}", i, archive_error(zip_.get())));
    if (opsys == ZIP_OPSYS_UNIX) {
      // For Unix entries the upper 16 bits of the attributes hold the file mode. A link with mode
      // 0120777 gives type 0120000 and is refused, a file with 0100644 gives 0100000 and passes;
      // type 0 means that no type was recorded.
      const auto type = (attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return bundle_invalid(fmt::format("unsafe zip entry: {}", name));
    }
    auto sanitized = sanitize_zip_entry(name);
    if (!sanitized) return std::unexpected(sanitized.error());
    // Duplicates are looked for among sanitized names, because those decide the path on disk.
    // Empty ones are exempt, as extract_to skips them.
    if (!sanitized->empty() && !seen.insert(*sanitized).second)
      return bundle_invalid(fmt::format("duplicate zip entry: {}", name));
  }
  return {};
}

std::expected<void, SdkError> BundleZip::extract_to(const fs::path& staging, int staging_fd) const {
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(zip_.get(), 0));
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    // Asked before each entry and again before each block, so a large entry can be stopped midway.
    // An early return leaves what was already written in staging; nothing is removed here.
    if (auto ok = bundle_run::checkpoint("staging"); !ok) return ok;
    std::unique_ptr<zip_file_t, FileClose> entry(zip_fopen_index(zip_.get(), i, 0));
    if (!entry) return bundle_invalid(fmt::format("failed to read zip entry {}: {}", i, archive_error(zip_.get())));
    const std::string name = zip_get_name(zip_.get(), i, 0);
    auto sanitized = sanitize_zip_entry(name);
    if (!sanitized) return std::unexpected(sanitized.error());
    if (sanitized->empty()) continue;
    const fs::path rel(*sanitized);
    if (!is_top_level_name(rel.begin()->string())) return bundle_invalid(fmt::format("unexpected zip entry: {}", name));
    const fs::path target = staging / rel;
    if (!is_within(staging, target)) return bundle_invalid(fmt::format("zip entry escapes staging: {}", target.string()));

    // A trailing slash marks a directory entry: all components of rel are created and no data is
    // read.
    if (name.ends_with('/')) {
      if (auto dir = open_dirs(staging_fd, rel); !dir)
        return bundle_internal(fmt::format("failed to create {}: {}", target.string(), dir.error()));
      continue;
    }
    auto dir = open_dirs(staging_fd, rel.parent_path());
    if (!dir) return bundle_internal(fmt::format("failed to create {}: {}", target.parent_path().string(), dir.error()));
    // O_EXCL makes an existing file an error, so no entry can overwrite what an earlier one wrote.
    rt::Fd out(::openat(dir->get(), rel.filename().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return bundle_internal(fmt::format("failed to create {}: {}", target.string(), errno_text(errno)));

    // Read at most one byte past either limit: enough to know it is broken, whatever the header claims.
    const std::uint64_t cap = std::min(kBundleEntryLimit, kBundleTotalLimit - total) + 1;
    std::uint64_t copied = 0;
    char buf[65536];
    while (copied < cap) {
      if (auto ok = bundle_run::checkpoint("staging"); !ok) return ok;
      const zip_int64_t n = zip_fread(entry.get(), buf, std::min<std::uint64_t>(sizeof buf, cap - copied));
      if (n < 0) return bundle_internal(fmt::format("failed to extract zip entry: {}", zip_error_strerror(zip_file_get_error(entry.get()))));
      if (n == 0) break;
      if (!write_all(out.get(), buf, static_cast<std::size_t>(n)))
        return bundle_internal(fmt::format("failed to extract zip entry: {}", errno_text(errno)));
      copied += static_cast<std::uint64_t>(n);
    }
    total += copied;
    // Reaching cap means that one of the two limits was passed by exactly one byte; an entry that
    // ends right at a limit is accepted.
    if (copied > kBundleEntryLimit || total > kBundleTotalLimit)
      return bundle_invalid("zip entry exceeds user data bundle size limits");
  }
  return {};
}

}  // namespace zarn::sdk
