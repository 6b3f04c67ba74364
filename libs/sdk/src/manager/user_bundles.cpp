// The manager's user data bundle operations: the bundle functions under the one user-operation lock.
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/user_bundle/export.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {

// Shares its lock with switch_user and remove_user, so the user cannot be switched or removed
// through this manager halfway through the export.
std::expected<UserDataExportReport, SdkError> SdkManager::export_user_bundle(std::string_view user_id,
                                                                             const std::filesystem::path& path) {
  std::lock_guard lock(user_operation_mu_);
  return export_user_data(user_id, path);
}

// The preview takes the lock as well, and so waits for a running import or user switch.
std::expected<UserDataInspection, SdkError> SdkManager::preview_user_bundle(const std::filesystem::path& bundle) {
  std::lock_guard lock(user_operation_mu_);
  return inspect_user_data(bundle);
}

// Takes no lock itself, since the overload it calls does.
std::expected<UserDataImportReport, SdkError> SdkManager::import_user_bundle(const std::filesystem::path& bundle) {
  return import_user_bundle(bundle, ImportOptions{});
}

std::expected<UserDataImportReport, SdkError> SdkManager::import_user_bundle(const std::filesystem::path& bundle,
                                                                             ImportOptions options) {
  std::lock_guard lock(user_operation_mu_);
  // A commit another process left half done is finished before this one starts.
  if (auto recovered = recover_interrupted_import(); !recovered) return std::unexpected(recovered.error());
  // Wraps the caller's hook instead of replacing it. The old hook is moved into the lambda before
  // the assignment overwrites the field.
  options.hand_model_written = [also = std::move(options.hand_model_written)](std::string_view user_id,
                                                                              Handedness side) {
    // The hub is told first, so it already knows of the new model when the caller's hook runs.
    subscription_hub()->mark_user_hand_urdf_updated(user_id, side);
    if (also) also(user_id, side);
  };
  return import_user_data(bundle, options);
}

}  // namespace zarn::sdk
