// What an import checks of the staged bundle before it installs anything, and what it reports of the rest.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "algorithms/hand_solver.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/sdk/model_assets.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/tactile_runs.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;

// Decides whether a staged bundle may be installed, and supplies helpers the install steps reuse.
// verify_staged_bundle only reads: it checks the hand models, then each device's serial,
// sensitivity, model files and runs, and stops at the first error. collect_run_bags serves twice,
// as a check here and later as the list of files to copy. The reporting functions append to the
// caller's statuses and cannot fail. Errors made with bundle_invalid concern the bundle's content,
// while bundle_internal marks a manifest and staging that do not fit together.
constexpr std::string_view kLeftHandRobot = "<robot name=\"left_hand\">";

std::string_view side_text(Handedness side) { return side == Handedness::Left ? "left" : "right"; }

// Looks at the entry itself, so a symbolic link is refused even if it leads to a regular file. A
// missing path or a failed lookup also gives false.
bool is_staged_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::expected<void, SdkError> check_staged_hand_models(const BundleManifest& m, const fs::path& staging) {
  // The same conditions under which prepare_hand_models installs models; the two must change
  // together, or a model could be installed unchecked.
  if (m.manifest_version < kBundleManifestVersion || !m.user) return {};
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    const auto& meta = hand_model_meta(*m.user, side);
    if (meta.state != ComponentState::Present) continue;
    if (!meta.path) return bundle_internal(fmt::format("present {} missing path", hand_model_component_name(side)));
    auto entry = check_hand_model_entry(*meta.path, side);
    if (!entry) return std::unexpected(entry.error());
    if (!is_staged_file(staging / *entry))
      return bundle_internal(fmt::format("staged hand model missing: {}", (staging / *entry).string()));
    // The glove loads the model as its hand solver does: one it cannot build from is refused here, not installed.
    auto read = read_source_file(staging / *entry, kBundleEntryLimit);
    if (!read) return bundle_internal(fmt::format("failed to read {}: {}", (staging / *entry).string(), read.error()));
    // A view into `read`, valid only while that buffer lives, which is to the end of this pass.
    const std::string_view urdf(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
    if (auto ok = algorithms::hand_solver_check_urdf(urdf); !ok)
      return bundle_invalid(fmt::format("invalid hand model {}: {}", *entry, ok.error().text));
    // The glove pipeline takes the side from the robot's name: a model of the other hand would be mirrored wrong.
    const Handedness modelled = urdf.find(kLeftHandRobot) != std::string_view::npos ? Handedness::Left : Handedness::Right;
    if (modelled != side)
      return bundle_invalid(fmt::format("hand model {} is a {} hand's model, but the bundle declares it as {}", *entry,
                                        side_text(modelled), hand_model_component_name(side)));
  }
  return {};
}

// An absent sensitivity passes, and both limits are allowed values. prepare_sensitivity writes the
// number without checking it again.
std::expected<void, SdkError> check_sensitivity(const DeviceManifest& d) {
  const auto& v = d.tactile.params.sensitivity;
  if (!v || (std::isfinite(*v) && *v >= kTactileSensitivityMin && *v <= kTactileSensitivityMax)) return {};
  return bundle_invalid(fmt::format("invalid tactile sensitivity {} for device {}: must be finite and in {:.1f}..={:.1f}",
                                    *v, d.device_sn, kTactileSensitivityMin, kTactileSensitivityMax));
}

// Tactile films and hand models per device belong to gloves: a hand's serial, or one of no known form, would make a
// profile entry no glove ever reads.
std::expected<void, SdkError> check_glove_serial(const DeviceManifest& d) {
  const auto selection = model_assets::match_sn_builtin(d.device_sn);
  // The matched serial must equal the manifest's text exactly, because that text, not the matched
  // form, names the device's directories and parameter file.
  if (selection && selection->product == "glove" && selection->serial == d.device_sn) return {};
  // Serves the message only: it names the part of the bundle that brought the serial, so a device
  // with no present model but an `ik` part is reported as devices/<serial>/ik.
  const std::string_view entry = d.tactile.model.state == ComponentState::Present ? "tactile" : d.ik ? "ik" : "";
  return bundle_invalid(fmt::format("bundle entry devices/{}/{}: '{}' is not a glove's serial number (ZG1, the side "
                                    "letter J or K and 12 letters or digits)",
                                    d.device_sn, entry, d.device_sn));
}

std::expected<void, SdkError> check_staged_device(const DeviceManifest& d, const fs::path& staging) {
  // The serial checks come first because the paths below are built from the serial.
  if (auto ok = validate_device_serial(d.device_sn); !ok) return ok;
  if (auto ok = check_glove_serial(d); !ok) return ok;
  if (auto ok = check_sensitivity(d); !ok) return ok;
  const ModelMeta& model = d.tactile.model;
  if (model.state == ComponentState::Present) {
    const fs::path dir = staging / "devices" / d.device_sn / "tactile";
    std::vector<fs::path> files{dir / "contact.npz", dir / "contact.safetensors"};
    // contact.json is optional: it is required in staging only when the manifest carries a
    // checksum for it.
    if (model.json_sha256) files.push_back(dir / "contact.json");
    for (const auto& f : files) {
      if (!is_staged_file(f)) return bundle_internal(fmt::format("staged tactile model file missing: {}", f.string()));
    }
  }
  for (const auto& run : d.tactile.runs) {
    if (run.state != ComponentState::Present) continue;
    if (auto ok = check_path_segment(run.name); !ok) return ok;
    // The list is dropped here; the call is made for its checks, so that a bad or incomplete run
    // stops the import before any component is prepared.
    if (auto bags = collect_run_bags(d, staging, run.name); !bags) return std::unexpected(bags.error());
  }
  return {};
}

}  // namespace

std::expected<void, SdkError> verify_staged_bundle(const BundleManifest& manifest, const fs::path& staging) {
  if (auto ok = check_staged_hand_models(manifest, staging); !ok) return ok;
  for (const auto& d : manifest.devices) {
    if (auto ok = check_staged_device(d, staging); !ok) return ok;
  }
  return {};
}

std::expected<std::vector<std::pair<std::string, fs::path>>, SdkError> collect_run_bags(const DeviceManifest& device,
                                                                                        const fs::path& staging,
                                                                                        std::string_view run) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::set<std::string> names;
  std::vector<fs::path> bag_names;
  for (const auto& bag : device.bags) {
    auto entry = sanitize_zip_entry(bag.path);
    if (!entry) return std::unexpected(entry.error());
    const fs::path rel(*entry);
    const std::vector<std::string> parts(rel.begin(), rel.end());
    // Gives an empty string past the end, so a path that is too short fails the comparisons below
    // instead of reading outside the vector.
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    if (part(0) != "devices") return bundle_internal(fmt::format("bag path is outside devices/: {}", bag.path));
    if (part(1) != device.device_sn)
      return bundle_internal(fmt::format("bag path does not belong to glove {}: {}", device.device_sn, bag.path));
    if (part(2) != "tactile-runs") return bundle_internal(fmt::format("bag path is outside tactile-runs: {}", bag.path));
    // Three parts, as in devices/<serial>/tactile-runs, name no run; the check also makes parts[3]
    // valid for the next line.
    if (parts.size() < 4) return bundle_invalid(fmt::format("bag path does not belong to run {}: {}", run, bag.path));
    // Bags of other runs are skipped before the filename and depth checks, which apply to them
    // when their own run is collected.
    if (parts[3] != run) continue;
    if (parts.size() < 5) return bundle_invalid(fmt::format("bag path has no filename: {}", bag.path));
    if (parts.size() > 5) return bundle_invalid(fmt::format("bag path is too deep: {}", bag.path));
    // The bags are copied into one flat directory by filename, so two entries with the same name
    // would collide there.
    if (!names.insert(parts[4]).second)
      return bundle_internal(fmt::format("duplicate bag filename in run {}: {}", run, parts[4]));
    bag_names.push_back(parts[4]);
    out.emplace_back(bag.path, staging / rel);
  }
  if (out.empty()) return bundle_internal(fmt::format("present tactile run {} has no bag files", run));
  // Completeness is judged on the filenames gathered above, so it has to wait until the loop has
  // seen every bag.
  if (!is_complete_tactile_run(run, bag_names))
    return bundle_internal(
        fmt::format("present tactile run {} is incomplete: expected one bag per motion step (step1..step4)", run));
  return out;
}

// Builds a hidden name in the target's own directory, which lets the commit rename within one
// directory. For /data/a/runs and the suffix "partial" it gives /data/a/.runs.partial.<id>, with a
// new id on each call.
fs::path sibling_temp_path(const fs::path& target, std::string_view suffix) {
  const std::string name = target.has_filename() ? target.filename().string() : "dir";
  return target.parent_path() / fmt::format(".{}.{}.{}", name, suffix, uuid32());
}

void report_legacy_ik_profiles(const BundleManifest& manifest, std::vector<BundleComponentStatus>& statuses) {
  for (const auto& d : manifest.devices) append_legacy_ik_statuses(manifest, d, statuses);
}

// Adds the components the bundle declares Missing. Present and Skipped ones are left out because
// the prepare steps have already reported them, and adding them here would list them twice.
void summarize_skipped_components(const BundleManifest& manifest, std::vector<BundleComponentStatus>& statuses) {
  if (manifest.user) {
    for (const Handedness side : {Handedness::Left, Handedness::Right}) {
      const auto& meta = hand_model_meta(*manifest.user, side);
      if (meta.state == ComponentState::Missing)
        statuses.push_back({hand_model_component_name(side), std::nullopt, meta.state, meta.reason, std::nullopt});
    }
  }
  for (const auto& d : manifest.devices) {
    const ModelMeta& model = d.tactile.model;
    if (model.state == ComponentState::Missing)
      statuses.push_back({"tactile.model", d.device_sn, model.state, model.reason, std::nullopt});
    for (const auto& run : d.tactile.runs) {
      if (run.state == ComponentState::Missing)
        statuses.push_back({"tactile.run", d.device_sn, run.state, run.reason, std::nullopt});
    }
    // A device with no run entries still gets one tactile.run status, Missing and without a
    // reason. One with two Missing runs gets two from the loop above and none here.
    if (d.tactile.runs.empty())
      statuses.push_back({"tactile.run", d.device_sn, ComponentState::Missing, std::nullopt, std::nullopt});
  }
}

}  // namespace zarn::sdk
