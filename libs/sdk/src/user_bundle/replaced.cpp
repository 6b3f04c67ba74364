// Which of a user's artefacts an import would replace by other content: what decides whether the user's tree is
// backed up first. Read only; the manifest's digests stand for the staged files, which extraction checked.
#include <set>
#include <system_error>

#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {
namespace {
namespace replaced {  // its own names in the unity unit it shares

namespace fs = std::filesystem;

constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An existing entry other than a regular file with that digest differs (a link included: it would be replaced).
bool differs(const fs::path& p, const std::optional<std::string>& sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec)) || !sha256) return true;
  auto actual = file_sha256_hex(p);
  return !actual || *actual != *sha256;
}

bool hand_models_differ(const BundleManifest& m, std::string_view user_id) {
  if (m.manifest_version < kBundleManifestVersion || !m.user) return false;
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    const auto& meta = hand_model_meta(*m.user, side);
    if (meta.state != ComponentState::Present) continue;
    auto target = user_hand_model_path(user_id, side);
    if (target && present(*target) && differs(*target, meta.sha256)) return true;
  }
  return false;
}

bool model_differs(const DeviceManifest& d, std::string_view user_id) {
  if (d.tactile.model.state != ComponentState::Present) return false;
  auto paths = user_tactile_model_paths(user_id, d.device_sn);
  if (!paths || !present(paths->dir)) return false;
  // contact.json is written anew by the install; the weights and calibration are what the model is.
  return differs(paths->safetensors, d.tactile.model.safetensors_sha256) ||
         differs(paths->npz, d.tactile.model.npz_sha256);
}

bool sensitivity_differs(const DeviceManifest& d, std::string_view user_id) {
  if (!d.tactile.params.sensitivity) return false;
  auto table = read_param_file(user_id, d.device_sn);
  if (!table) return true;  // unreadable: what it holds cannot be shown to be the same
  const auto held = param_table_get_path(*table, kSensitivity);
  if (!held) return false;
  const auto number = held->as_number();
  return !number || *number != *d.tactile.params.sensitivity;
}

bool run_differs(const DeviceManifest& d, const fs::path& dir, std::string_view run) {
  const std::string prefix = "devices/" + d.device_sn + "/tactile-runs/" + std::string(run) + "/";
  std::set<std::string> bundled;
  for (const auto& bag : d.bags) {
    if (!bag.path.starts_with(prefix)) continue;
    const std::string name = bag.path.substr(prefix.size());
    bundled.insert(name);
    if (differs(dir / name, bag.sha256)) return true;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!bundled.contains(it->path().filename().string())) return true;  // the run's own file would go
  }
  return static_cast<bool>(ec);
}

bool runs_differ(const DeviceManifest& d, std::string_view user_id) {
  auto calibration = tactile_calibration_data_dir(user_id, d.device_sn);
  if (!calibration) return false;
  for (const auto& run : d.tactile.runs) {
    if (run.state != ComponentState::Present) continue;
    const fs::path dir = *calibration / run.name;
    if (present(dir) && run_differs(d, dir, run.name)) return true;
  }
  return false;
}

}  // namespace replaced
}  // namespace

std::expected<bool, SdkError> bundle_replaces_differing_artifacts(const BundleManifest& manifest,
                                                                  std::string_view user_id, bool is_default_user) {
  using namespace replaced;
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(ok.error());
  // The Default user never receives hand models: the import skips them.
  if (!is_default_user && hand_models_differ(manifest, user_id)) return true;
  for (const auto& d : manifest.devices) {
    if (!validate_device_serial(d.device_sn)) continue;  // refused before anything is written
    if (model_differs(d, user_id) || sensitivity_differs(d, user_id) || runs_differ(d, user_id)) return true;
  }
  return false;
}

}  // namespace zarn::sdk
