#pragma once
// The first step of `zarn user import`: the bundle's manifest, read before anything is imported.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/user/errors.hpp"
#include "error/error.hpp"

struct zip;

namespace zarn::cli::user {

// A file in the system's temporary directory (".tmpXXXXXX.zip", mode 0600), removed when its owner goes.
class StagingFile {
 public:
  static std::expected<StagingFile, Error> create();
  StagingFile(StagingFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct BundleManifestInfo {
  std::string owner_user_id;                      // owner.sdkUserId; empty when missing or not text
  std::optional<std::uint32_t> manifest_version;  // manifestVersion when an unsigned integer below 2^32
  StagingFile staging_file;
};

inline constexpr std::uint64_t kBundleSizeLimit = 2'147'483'648;  // 2 GiB passes
inline constexpr std::uint64_t kBundleEntryLimit = 67'108'864;

// The archive of a user bundle: its I/O error's text when it cannot be opened, "invalid bundle zip: <error>"
// when it is no readable zip archive ("two entries of {shown} have the same name" for a repeated name; `shown` is
// the operator's file when `path` is a copy of it). The caller closes it with zip_discard.
std::expected<zip*, Error> open_bundle_zip(const std::filesystem::path& path, const std::filesystem::path& shown = {});

std::expected<BundleManifestInfo, Error> read_bundle_manifest(const std::filesystem::path& bundle);
// The same read from a private copy of the bundle in the staging file (at most the size limit and one byte are
// copied, so a file that grows after the check is still refused); every later step reads the copy. A bundle that
// cannot be read is FileNotFound, one that is too large or no readable bundle InvalidBundle.
std::expected<BundleManifestInfo, UserError> stage_bundle_copy(const std::filesystem::path& bundle);

}  // namespace zarn::cli::user
