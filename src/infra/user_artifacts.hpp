#pragma once
// A user's calibration artefacts as the command line sees them on disk: the two hand models and, per glove, the
// tactile model files, the calibration runs and whether the sensitivity is tuned. Read directly from the SDK's
// data tree (whose layout the SDK's path functions define), without the SDK's loaders.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::infra {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileArtifact {
  std::filesystem::path path = {};
  std::uint64_t size = 0;
  std::optional<FileTime> modified = {};  // none when the file system gives no valid time
};

struct TactileArtifact {
  std::string serial = {};
  std::vector<std::string> runs = {};        // entries of calibration-data, sorted
  std::optional<FileTime> model_modified = {};  // contact.json's, only when all three model files exist
  std::vector<std::string> missing_model_files = {};  // in the order contact.safetensors, contact.npz, contact.json
  bool model_complete = false;
  bool model_partial = false;  // at least one model file exists
  bool sensitivity_set = false;
};

struct UserArtifacts {
  std::optional<FileArtifact> left_hand = {};  // none for the default user
  std::optional<FileArtifact> right_hand = {};
  std::vector<TactileArtifact> tactile = {};  // by serial, ascending
};

// <home>/.zarn/sdk; none without a home directory.
std::optional<std::filesystem::path> sdk_data_root();
// <sdk data root>/calibration-import-backups.
std::optional<std::filesystem::path> import_backup_root();

// Empty without a home directory, or for a registry id that cannot name a directory.
UserArtifacts user_artifacts(const sdk::UserInfo& user);
// A regular file's size and modification time; none for anything else.
std::optional<FileArtifact> file_artifact(const std::filesystem::path& path);
// Whether the user's params file of the glove reads and holds algorithms.tactile_binary.sensitivity.
bool params_have_sensitivity(std::string_view user_id, std::string_view serial);

}  // namespace zarn::cli::infra
