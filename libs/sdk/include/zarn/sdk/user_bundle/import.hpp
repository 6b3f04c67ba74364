#pragma once
// The checks an import makes of a staged bundle beyond its extraction (the structure of every present run, the
// stricter serial rule, the staged files it will install), and the status lines it reports for what it does not
// install. All of them run before anything outside the staging directory changes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/runtime/file_lock.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::sdk {

struct UserDataImportReport {
  std::string user_id;  // the local user that received the data
  std::string display_name;
  std::vector<std::string> devices;  // every device of the manifest, in its order
  std::string imported_at;
  std::vector<BundleComponentStatus> components;
};

struct ImportOptions {
  // Told of each hand model written, once everything is in place, so that cached models are reloaded.
  std::function<void(std::string_view user_id, Handedness side)> hand_model_written = {};
  // Tests: fails a step with an errno ("prepare", "aside", "rename" or a roll-back's "restore", with the
  // component's index), or
  // interrupts the commit before the replacement of that index (true) as a kill would.
  std::function<int(std::string_view step, std::size_t index)> fault = {};
  std::function<bool(std::size_t index)> crash = {};
  // The caller already holds the target user's import lock (acquire_user_import_lock) for more than the install.
  bool caller_holds_user_lock = false;
};

// The user's display name for messages; the id itself when the registry does not know it.
std::string user_display_name(std::string_view user_id);

// One import (or calibration install) into a user at a time, across processes: a lock on the user's data directory (created when missing),
// waited for up to `wait`; then Internal "another import into user '{display name}' is running".
std::expected<rt::FileLock, SdkError> acquire_user_import_lock(std::string_view user_id, std::string_view display_name,
                                                               std::chrono::milliseconds wait = std::chrono::seconds(5));

// Installs a bundle all or nothing: extracted and validated whole, the local owner resolved
// (ensure_bundle_owner_user), every component prepared beside its target, then committed by renames under a
// journal. On any failure the user's tree is as it was, and a user this import created is removed again.
std::expected<UserDataImportReport, SdkError> import_user_data(const std::filesystem::path& bundle,
                                                               const ImportOptions& options = {});

// Finishes an import that a killed process left half committed, for the default user and every user directory:
// back to the old tree, or forward when every new component had been placed. Run before other user operations.
std::expected<void, SdkError> recover_interrupted_import();

// The sensitivities an import installs: the range `calib tactile --sensitivity` accepts.
inline constexpr double kTactileSensitivityMin = 0.5;
inline constexpr double kTactileSensitivityMax = 3.0;

// Before anything is installed, by the preview as by the import: from version 3 every present hand model's entry
// and staged file ("present {component} missing path", "staged hand model missing: {path}") and its content, which
// the hand solver must be able to use (InvalidData "invalid hand model {entry}: {reason}"); per device
// validate_device_serial, the sensitivity (InvalidData "invalid tactile sensitivity {value} for device {serial}:
// must be finite and in 0.5..=3.0"), the staged files of a present tactile model ("staged tactile model file
// missing: {path}") and the bags of every present run (collect_run_bags).
std::expected<void, SdkError> verify_staged_bundle(const BundleManifest& manifest,
                                                   const std::filesystem::path& staging);

// Whether importing the bundle into the user would replace one of the user's artefacts by different content: a
// hand model, a tactile model's weights, a sensitivity the params file holds, or a run of the same name. What the
// import would only add, or replace by the same bytes, does not count.
std::expected<bool, SdkError> bundle_replaces_differing_artifacts(const BundleManifest& manifest,
                                                                  std::string_view user_id, bool is_default_user);

// The run's bags as (path in the manifest, staged file), from the device's bags whose path is
// devices/<serial>/tactile-runs/<run>/<file>; bags of other runs of the device are passed over. Internal "bag path
// is outside devices/: {path}", "bag path does not belong to glove {serial}: {path}", "bag path is outside
// tactile-runs: {path}"; InvalidData "bag path does not belong to run {run}: {path}", "bag path has no filename:
// {path}", "bag path is too deep: {path}"; then Internal "present tactile run {run} has no bag files", "duplicate
// bag filename in run {run}: {file}", "present tactile run {run} is incomplete: expected one bag per motion step
// (step1..step4)".
std::expected<std::vector<std::pair<std::string, std::filesystem::path>>, SdkError> collect_run_bags(
    const DeviceManifest& device, const std::filesystem::path& staging, std::string_view run);

// ".{name}.{suffix}.{32 hex}" beside the target ("dir" stands in for a missing name).
std::filesystem::path sibling_temp_path(const std::filesystem::path& target, std::string_view suffix);

// Below version 3: every present legacy IK profile of every device, skipped with legacy_ik_ignored.
void report_legacy_ik_profiles(const BundleManifest& manifest, std::vector<BundleComponentStatus>& statuses);

// After the installation: the hand models, tactile models and runs the manifest reports missing, and a missing
// run line for a device without runs.
void summarize_skipped_components(const BundleManifest& manifest, std::vector<BundleComponentStatus>& statuses);

}  // namespace zarn::sdk
