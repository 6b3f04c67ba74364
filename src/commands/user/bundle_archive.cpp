/*
 * Works on a bundle zip in two independent passes that share only the opening step and the error
 * helpers. One pass lists tactile model files from entry names alone and reads no contents. The
 * other loads the entries one at a time into memory, replaces the owner in the manifest, and
 * writes each through the SDK's zip writer into a file that must already exist. An unreadable or
 * oversized source ends as InvalidBundle; a checkpoint stop or a failure to open, sync or close
 * the destination ends as Failed. After an error the destination may hold a partial archive, so
 * use it only on success.
 */
#include "commands/user/bundle_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>

#include "commands/user/bundle_manifest.hpp"
#include "commands/user/zip_handles.hpp"
#include "zarn/sdk/support/zip_writer.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::cli::user {
namespace {

using Archive = std::unique_ptr<zip, ZipDiscard>;

UserError invalid(std::string message) {
  return UserError{.message = std::move(message), .silent = false, .kind = UserErrorKind::InvalidBundle};
}
UserError failed(std::string message) {
  return UserError{.message = std::move(message), .silent = false, .kind = UserErrorKind::Failed};
}

std::expected<Archive, UserError> open_archive(const std::filesystem::path& path) {
  auto opened = open_bundle_zip(path);
  if (!opened) return std::unexpected(invalid(opened.error().message()));
  return Archive(*opened);
}

// The entry's bytes; its declared size is not trusted, so at most one byte past the cap is read.
std::expected<std::string, UserError> read_entry(zip* archive, zip_uint64_t index, const std::string& name) {
  const std::unique_ptr<zip_file, ZipFileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(invalid("invalid bundle zip: " + std::string(zip_error_strerror(zip_get_error(archive)))));
  std::string out;
  std::array<char, 65536> chunk{};
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(invalid("invalid bundle zip: " + std::string(zip_error_strerror(zip_file_get_error(file.get())))));
    if (n == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    // Tested after each chunk, so the text never grows more than 65536 bytes past the limit,
    // whatever size the entry declares. An entry of exactly the limit passes.
    if (out.size() > sdk::kBundleEntryLimit) return std::unexpected(invalid("bundle entry too large: " + name));
  }
}

std::expected<std::string, UserError> owned_manifest(const std::string& text, std::string_view user_id,
                                                     std::string_view display_name) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalid(std::string("bad manifest: ") + e.what()));
  }
  // `contains` comes before the indexing because `[]` on a non-const object would insert a null
  // for a missing key. An owner that is null or a string is refused like an absent one.
  if (!doc.is_object() || !doc.contains("owner") || !doc["owner"].is_object()) {
    return std::unexpected(invalid("manifest missing owner"));
  }
  // The SDK reads the Default user's id as "", never null, so that is what is written for it.
  auto& owner = doc["owner"];
  // Only these three keys are set, and added if absent; the rest of the manifest is kept in its
  // order. An empty `user_id` gives `"sdkUserId":""` and `"isDefault":true`, while "u7" gives "u7"
  // and false.
  owner["sdkUserId"] = std::string(user_id);
  owner["displayName"] = std::string(display_name);
  owner["isDefault"] = user_id.empty();
  return doc.dump();
}

std::string zip_text(const sdk::ZipError& e) { return e.message; }

}  // namespace

std::expected<ModelFilesByDevice, UserError> bundle_model_files_by_device(const std::filesystem::path& bundle) {
  auto archive = open_archive(bundle);
  if (!archive) return std::unexpected(archive.error());
  ModelFilesByDevice out;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::filesystem::path p(raw);
    std::vector<std::string> parts;
    for (const auto& c : p) parts.push_back(c.string());
    // Splitting "devices/SN1/tactile/contact.npz" gives four parts, and SN1 becomes the key. Path
    // iteration folds repeated slashes, so "devices//tactile/contact.npz" gives three parts and is
    // passed over.
    if (parts.size() != 4 || parts[0] != "devices" || parts[1].empty() || parts[2] != "tactile") continue;
    if (std::find(kTactileModelFiles.begin(), kTactileModelFiles.end(), parts[3]) == kTactileModelFiles.end()) continue;
    // Reached only for a known model file, so a serial in the result has at least one name. A zip
    // can repeat an entry name, hence the duplicate test.
    auto& names = out[parts[1]];
    if (std::find(names.begin(), names.end(), parts[3]) == names.end()) names.push_back(parts[3]);
  }
  return out;
}

std::expected<void, UserError> rewrite_bundle_owner(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::string_view user_id, std::string_view display_name) {
  auto archive = open_archive(source);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > sdk::kBundleMaxEntries) {
    return std::unexpected(invalid("bundle has too many entries"));
  }
  // Without O_CREAT a missing destination is an error, and O_NOFOLLOW refuses one whose last path
  // component is a symbolic link.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(failed(fmt::format("failed to open {}: {}", destination.string(), std::strerror(errno))));
  // The lambda lets every early return below reach the one `close`, and destroys the writer before
  // its descriptor is closed.
  const auto result = [&]() -> std::expected<void, UserError> {
    sdk::ZipWriter writer(fd);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      if (auto ok = sdk::bundle_run::checkpoint("copy"); !ok) return std::unexpected(failed(ok.error().text));
      const auto index = static_cast<zip_uint64_t>(i);
      const char* raw = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
      if (raw == nullptr) return std::unexpected(invalid("invalid bundle zip: entry without a name"));
      const std::string name(raw);
      if (name.ends_with('/')) continue;  // directories come back with the files beneath them
      auto bytes = read_entry(archive->get(), index, name);
      if (!bytes) return std::unexpected(bytes.error());
      // Counts the bytes as read, before a new owner changes the manifest's length.
      total += bytes->size();
      if (total > sdk::kBundleTotalLimit) return std::unexpected(invalid("bundle uncompressed size exceeds limit"));
      if (name == sdk::kBundleManifestEntry) {
        auto owned = owned_manifest(*bytes, user_id, display_name);
        if (!owned) return std::unexpected(owned.error());
        *bytes = std::move(*owned);
      }
      // Each step runs only if the one before succeeded, so `step` holds the first error when it
      // is tested.
      auto step = writer.begin_entry(name, 6);
      if (step) step = writer.write(*bytes);
      if (step) step = writer.finish_entry();
      if (!step) return std::unexpected(invalid("invalid bundle zip: " + zip_text(step.error())));
    }
    if (auto done = writer.finish(); !done) return std::unexpected(failed(zip_text(done.error())));
    // Syncing before the close lets a delayed write error surface here instead of after success
    // was reported.
    if (::fsync(fd) != 0) return std::unexpected(failed(std::strerror(errno)));
    return {};
  }();
  const bool closed = ::close(fd) == 0;
  // The copy's own error takes precedence over a failed close, since it is the earlier cause.
  if (!result) return result;
  if (!closed) return std::unexpected(failed(std::strerror(errno)));
  return {};
}

}  // namespace zarn::cli::user
