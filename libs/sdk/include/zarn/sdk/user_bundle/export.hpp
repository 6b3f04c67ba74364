#pragma once
// Packing one SDK user's data into a user data bundle: both hand models, and per device the installed tactile
// model, the tactile sensitivity and the newest complete tactile calibration run. The per-user tree is only read;
// the one file written is the bundle, built under a temporary name beside it (mode 0600) and renamed into place.
// Synchronous file-system work: run it on a blocking thread.
//
//   auto report = export_user_data(user_id, "/tmp/ann.zip");
//   for (const auto& line : report->components) ...   // what went in, and why the rest did not
//
// Every failure is Internal with the texts the functions name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::sdk {

// A file to pack: its entry, where it is read from, and what it held when collected.
struct BundleFile {
  std::string entry;
  std::filesystem::path source;
  std::string sha256;
  std::uint64_t size = 0;
};

struct CollectedBundle {
  BundleManifest manifest;
  std::vector<BundleFile> files;  // in archive order, after "manifest.json"
  std::vector<BundleComponentStatus> statuses;
};

struct UserDataExportReport {
  std::string bundle_path;  // the export path as given
  std::string user_id;
  std::string display_name;
  std::vector<std::string> devices;  // in manifest order
  std::vector<BundleComponentStatus> components;
};

// find_user's error unchanged; collect_user_bundle's; "export path must end in .zip" (exactly ".zip");
// "failed to create export dir {dir}: {err}"; then write_bundle_zip and publish_bundle_file.
std::expected<UserDataExportReport, SdkError> export_user_data(std::string_view user_id,
                                                               const std::filesystem::path& export_path);

// What the bundle of the user would hold. Links in the user's tree count as missing files. "no calibration data
// found for user {display name}", "bundle would exceed user data bundle size limits" (what an import would refuse),
// the read errors of the directories and files, and the param store's load error.
std::expected<CollectedBundle, SdkError> collect_user_bundle(const UserInfo& user);

// The archive: "manifest.json", then the files in order, each DEFLATE level 6 dated 1980-01-01. The file is
// created exclusively with mode 0600 and synced; it is removed on any failure after its creation. A source whose
// bytes differ from what was collected fails the write, as the manifest would no longer describe it.
std::expected<void, SdkError> write_bundle_zip(const std::filesystem::path& temp, const BundleManifest& manifest,
                                               std::span<const BundleFile> files);

// Renames the finished temporary file to the export path; an existing file is moved aside to ".{name}.{uuid}.old"
// first, put back if the rename fails and removed after it succeeds. The temporary file is removed on failure.
std::expected<void, SdkError> publish_bundle_file(const std::filesystem::path& temp,
                                                  const std::filesystem::path& export_path);

}  // namespace zarn::sdk
