#pragma once
// Unpacking a user data bundle into a private staging directory and checking all of it before anything is
// installed: archive hygiene and size limits, the manifest's kind, version and structure, every path, digest and
// bag. A bundle is outside input: nothing outside the staging directory is written, no link is created or
// followed, and declared sizes are never trusted. Synchronous file-system work: run it on a blocking thread.
//
//   auto staging = create_import_staging_dir();
//   auto manifest = extract_user_bundle(bundle, staging->path());   // staging is removed with the guard
//
// Errors: InvalidData for a defective bundle, Internal for local failures, PathNotFound for a missing bundle.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::sdk {

// The staging directory, removed with everything in it (links removed, never followed) when the guard goes.
class ImportStagingDir {
 public:
  explicit ImportStagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  ImportStagingDir(ImportStagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ImportStagingDir& operator=(ImportStagingDir&&) = delete;
  ImportStagingDir(const ImportStagingDir&) = delete;
  ~ImportStagingDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "zarn-user-data-{pid}-{32 hex}" in the system's temporary directory, created exclusively with mode 0700.
// Internal "failed to create staging dir {path}: {err}".
std::expected<ImportStagingDir, SdkError> create_import_staging_dir();

// The bundle extracted into `staging` and validated whole; the validated manifest.
std::expected<BundleManifest, SdkError> extract_user_bundle(const std::filesystem::path& bundle,
                                                            const std::filesystem::path& staging);

// InvalidData "bundle missing {label}: {path}" unless the path is a regular file (not a link), and
// "{label} sha256 mismatch: {actual} != {expected}" unless its digest is exactly the expected text.
std::expected<void, SdkError> verify_staged_file(const std::filesystem::path& staged, std::string_view expected_sha256,
                                                 std::string_view label);

// The sanitized entry of a hand model's path, which must be user_hand_model_entry(side); InvalidData
// "hand model path {path} does not match expected {expected}".
std::expected<std::string, SdkError> check_hand_model_entry(std::string_view path, Handedness side);

// The status lines of a device's legacy IK profiles that are present: skipped, legacy_ik_ignored (below version 3).
void append_legacy_ik_statuses(const BundleManifest& manifest, const DeviceManifest& device,
                               std::vector<BundleComponentStatus>& statuses);

struct UserDataInspection {
  std::string owner_id;
  std::string owner_display_name;
  std::vector<std::string> devices;  // in manifest order
  std::string created_at;            // as the manifest writes it
  std::vector<BundleComponentStatus> components;
  BundleManifest manifest;  // as validated
};

// What a bundle holds, validated as an import validates it (verify_staged_bundle included); nothing is installed.
std::expected<UserDataInspection, SdkError> inspect_user_data(const std::filesystem::path& bundle);

// The status lines a manifest describes: hand models (version 3 and above), then per device its legacy IK
// profiles (below version 3), tactile.model, tactile.params and its runs.
std::vector<BundleComponentStatus> summarize_bundle_components(const BundleManifest& manifest);

}  // namespace zarn::sdk
