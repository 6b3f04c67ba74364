// The export's flow (find, collect, check the path, write beside it, publish) and its two file steps.
#include "zarn/sdk/user_bundle/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "log/atomic_file.hpp"
#include "support/errno_text.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/support/zip_writer.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;

constexpr int kBundleDeflateLevel = 6;
constexpr std::string_view kDefaultBundleName = "user_data.zip";


fs::path dir_or_dot(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// ".{name}.{uuid}.{suffix}" beside the path.
fs::path hidden_sibling(const fs::path& p, std::string_view suffix) {
  const std::string name = p.has_filename() ? p.filename().string() : std::string(kDefaultBundleName);
  return dir_or_dot(p) / fmt::format(".{}.{}.{}", name, uuid32(), suffix);
}

// Streams one source into the open entry, checking it still holds what the manifest says.
std::expected<void, SdkError> pack_file(ZipWriter& zip, const BundleFile& file) {
  const auto unreadable = [&](const std::string& why) {
    return bundle_internal(fmt::format("failed to read {}: {}", file.source.string(), why));
  };
  auto fd = open_source_file(file.source);
  if (!fd) return unreadable(fd.error());
  Sha256Stream sha;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno_text(errno));
    if (n == 0) break;
    if (auto ok = bundle_run::checkpoint("copy"); !ok) return ok;
    sha.update({reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)});
    if (auto w = zip.write({buf, static_cast<std::size_t>(n)}); !w)
      return bundle_internal(fmt::format("failed to write zip entry {}: {}", file.entry, w.error().message));
  }
  if (sha.hex() != file.sha256) return unreadable("the file changed while the bundle was written");
  return {};
}

std::expected<void, SdkError> write_entries(int fd, const BundleManifest& manifest, std::span<const BundleFile> files) {
  ZipWriter zip(fd);
  const std::string text = bundle_manifest_text(manifest);
  if (auto r = zip.begin_entry(kBundleManifestEntry, kBundleDeflateLevel); !r)
    return bundle_internal(fmt::format("failed to write manifest zip entry: {}", r.error().message));
  if (auto r = zip.write(text); !r) return bundle_internal(fmt::format("failed to write manifest: {}", r.error().message));
  if (auto r = zip.finish_entry(); !r) return bundle_internal(fmt::format("failed to write manifest: {}", r.error().message));
  for (const auto& file : files) {
    if (auto r = zip.begin_entry(file.entry, kBundleDeflateLevel); !r)
      return bundle_internal(fmt::format("failed to start zip entry {}: {}", file.entry, r.error().message));
    if (auto r = pack_file(zip, file); !r) return r;
    if (auto r = zip.finish_entry(); !r)
      return bundle_internal(fmt::format("failed to write zip entry {}: {}", file.entry, r.error().message));
  }
  if (auto r = zip.finish(); !r) return bundle_internal(fmt::format("failed to finish bundle zip: {}", r.error().message));
  if (::fsync(fd) != 0) return bundle_internal(fmt::format("failed to finish bundle zip: {}", errno_text(errno)));
  return {};
}

// The renames of publish_bundle_file, which a forced exit waits for: the operator's file moved aside (the path it
// now has, removed by the caller) and the new one moved in; on failure the operator's file is back.
std::expected<std::optional<fs::path>, std::string> place_bundle_file(const fs::path& temp, const fs::path& export_path) {
  const bundle_run::CriticalSection renames;
  const auto rename_error = [] { return errno_text(errno); };
  std::error_code ec;
  const auto st = fs::status(export_path, ec);
  if (!fs::exists(st)) {
    if (::rename(temp.c_str(), export_path.c_str()) != 0)
      return std::unexpected(
          fmt::format("failed to publish bundle {} -> {}: {}", temp.string(), export_path.string(), rename_error()));
    bundle_run::untrack(temp);
    bundle_run::mark_committed();
    return std::nullopt;
  }
  if (!fs::is_regular_file(st))
    return std::unexpected(fmt::format("failed to replace {}: export path exists and is not a file", export_path.string()));
  const fs::path backup = hidden_sibling(export_path, "old");
  if (::rename(export_path.c_str(), backup.c_str()) != 0)
    return std::unexpected(fmt::format("failed to backup existing bundle {} -> {}: {}", export_path.string(),
                                       backup.string(), rename_error()));
  if (::rename(temp.c_str(), export_path.c_str()) != 0) {
    const std::string err = rename_error();
    if (::rename(backup.c_str(), export_path.c_str()) == 0)
      return std::unexpected(fmt::format("failed to publish bundle {} -> {}: {}", temp.string(), export_path.string(), err));
    return std::unexpected(fmt::format("failed to publish bundle {} -> {}: {}; failed to restore previous bundle {}: {}",
                                       temp.string(), export_path.string(), err, backup.string(), rename_error()));
  }
  bundle_run::untrack(temp);
  (void)bundle_run::track(backup);  // the replaced file, no longer the operator's
  bundle_run::mark_committed();
  return backup;
}

}  // namespace

std::expected<void, SdkError> write_bundle_zip(const fs::path& temp, const BundleManifest& manifest,
                                               std::span<const BundleFile> files) {
  if (!bundle_run::track(temp)) return std::unexpected(bundle_run::interrupted_error());
  // Exclusive and without following a link: the name is fresh, so anything already there is not ours.
  rt::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int e = errno;
    bundle_run::untrack(temp);
    return bundle_internal(fmt::format("failed to create {}: {}", temp.string(), errno_text(e)));
  }
  auto written = bundle_run::checkpoint("staging");
  if (written) written = write_entries(fd.get(), manifest, files);
  if (!written) {
    fd = rt::Fd();
    ::unlink(temp.c_str());
    bundle_run::untrack(temp);
  }
  return written;
}

std::expected<void, SdkError> publish_bundle_file(const fs::path& temp, const fs::path& export_path) {
  const auto discard = [&] {
    ::unlink(temp.c_str());
    bundle_run::untrack(temp);
  };
  if (auto ok = bundle_run::checkpoint("install"); !ok) {
    discard();
    return ok;
  }
  auto replaced = place_bundle_file(temp, export_path);
  if (!replaced) {
    discard();
    return bundle_internal(std::move(replaced.error()));
  }
  (void)bundle_run::checkpoint("publish");  // written: a stop no longer undoes it
  if (*replaced) {
    ::unlink((*replaced)->c_str());
    bundle_run::untrack(**replaced);
  }
  (void)log::sync_directory(dir_or_dot(export_path));
  return {};
}

std::expected<UserDataExportReport, SdkError> export_user_data(std::string_view user_id, const fs::path& export_path) {
  auto user = find_user(user_id);
  if (!user) return std::unexpected(user.error());
  auto bundle = collect_user_bundle(*user);
  if (!bundle) return std::unexpected(bundle.error());
  if (export_path.extension() != ".zip") return bundle_internal("export path must end in .zip");
  if (const fs::path dir = export_path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return bundle_internal(fmt::format("failed to create export dir {}: {}", dir.string(), ec.message()));
  }
  const fs::path temp = hidden_sibling(export_path, "tmp");
  if (auto r = write_bundle_zip(temp, bundle->manifest, bundle->files); !r) return std::unexpected(r.error());
  if (auto r = publish_bundle_file(temp, export_path); !r) return std::unexpected(r.error());

  UserDataExportReport report{export_path.string(), user->user_id, user->display_name, {}, std::move(bundle->statuses)};
  for (const auto& d : bundle->manifest.devices) report.devices.push_back(d.device_sn);
  return report;
}

}  // namespace zarn::sdk
