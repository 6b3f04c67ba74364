// Extraction into staging, then the manifest's checks in order: kind and version, owner, devices, hand models,
// tactile models and bags. The first failure ends it.
#include "zarn/sdk/user_bundle/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "support/errno_text.hpp"
#include "user_bundle/bundle_zip.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user_bundle/import.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;
namespace tc = tactile_calibrator;


// A read manifest's profiles have been checked already.
std::vector<std::pair<std::string, ComponentFileMeta>> legacy_profiles(const IkMeta& ik) {
  return ik_profiles(ik).value_or(std::vector<std::pair<std::string, ComponentFileMeta>>{});
}

std::expected<BundleManifest, SdkError> read_staged_manifest(int staging_fd) {
  auto text = read_source_file(kBundleManifestEntry, kBundleEntryLimit, staging_fd);
  if (!text) return bundle_invalid(fmt::format("failed to read manifest: {}", text.error()));
  auto manifest = read_bundle_manifest({reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size()});
  if (!manifest) return bundle_invalid(fmt::format("failed to parse manifest: {}", manifest.error()));
  return std::move(*manifest);
}

std::expected<void, SdkError> check_header(const BundleManifest& m) {
  if (m.kind != kBundleKind) return bundle_invalid(fmt::format("not a Zarn user data bundle: {}", m.kind));
  if (m.manifest_version > kBundleManifestVersion)
    return bundle_internal(fmt::format("bundle manifest version {} is newer than supported {}", m.manifest_version,
                                kBundleManifestVersion));
  if (m.manifest_version == kBundleManifestVersion && !m.user) return bundle_invalid("v3 bundle missing user hand model section");
  if (auto ok = validate_bundle_owner_id(m.owner.sdk_user_id); !ok) return ok;
  const bool has_hand_model = m.user && (m.user->hand_models.left.state == ComponentState::Present ||
                                         m.user->hand_models.right.state == ComponentState::Present);
  if (m.devices.empty() && !has_hand_model) return bundle_internal("bundle contains no devices");
  return {};
}

std::expected<void, SdkError> check_devices(const BundleManifest& m) {
  std::set<std::string> seen;
  for (const auto& d : m.devices) {
    if (auto ok = check_path_segment(d.device_sn); !ok) return ok;
    if (!seen.insert(d.device_sn).second) return bundle_invalid(fmt::format("duplicate device in bundle: {}", d.device_sn));
    if (d.ik && m.manifest_version >= kBundleManifestVersion)
      return bundle_invalid(fmt::format("v3 bundle device {} must not contain legacy IK entries", d.device_sn));
    if (d.ik) {
      if (d.ik->active_profile) {
        if (auto ok = check_path_segment(*d.ik->active_profile); !ok) return ok;
      }
      for (const auto& [name, _] : legacy_profiles(*d.ik)) {
        if (auto ok = check_path_segment(name); !ok) return ok;
      }
    }
    const auto& t = d.tactile;
    if (t.shape != std::array<std::uint16_t, 2>{kBundleTactileRows, kBundleTactileCols} || t.pixels != kBundleTactilePixels)
      return bundle_invalid(fmt::format("bundle tactile contract for {} is not 24x31/744", d.device_sn));
  }
  return {};
}

std::expected<void, SdkError> check_hand_models(const BundleManifest& m, const fs::path& staging) {
  if (m.manifest_version < kBundleManifestVersion || !m.user) return {};
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    const auto& meta = hand_model_meta(*m.user, side);
    if (meta.state != ComponentState::Present) continue;
    const std::string component = hand_model_component_name(side);
    if (!meta.path) return bundle_invalid(fmt::format("present {} has no path", component));
    auto entry = check_hand_model_entry(*meta.path, side);
    if (!entry) return std::unexpected(entry.error());
    if (!meta.sha256) return bundle_invalid(fmt::format("present {} has no sha256", component));
    if (auto ok = verify_staged_file(staging / *entry, *meta.sha256, component); !ok) return ok;
  }
  return {};
}

std::string entry_check_reason(tc::EntryCheck check) {
  return check == tc::EntryCheck::WrongContract ? "contact.json contract mismatch" : "contact.json fingerprint mismatch";
}

std::expected<void, SdkError> check_tactile_model(const DeviceManifest& d, const fs::path& staging) {
  const ModelMeta& model = d.tactile.model;
  if (model.state != ComponentState::Present) return {};
  const fs::path dir = staging / "devices" / d.device_sn / "tactile";
  if (!model.safetensors_sha256) return bundle_invalid("present tactile model missing safetensors sha");
  if (auto ok = verify_staged_file(dir / tc::kContactSafetensors, *model.safetensors_sha256, tc::kContactSafetensors); !ok)
    return ok;
  if (!model.npz_sha256) return bundle_invalid("present tactile model missing npz sha");
  if (auto ok = verify_staged_file(dir / tc::kContactNpz, *model.npz_sha256, tc::kContactNpz); !ok) return ok;
  if (!model.json_sha256) return {};
  if (auto ok = verify_staged_file(dir / tc::kContactJson, *model.json_sha256, tc::kContactJson); !ok) return ok;
  auto info = tc::read_contact_info(dir);
  if (!info) return bundle_internal(fmt::format("invalid tactile {}: {}", tc::kContactJson, info.error().display()));
  if (!*info) return bundle_internal("present tactile model has no contact.json");
  auto check = tc::verify_contact_entries(**info, dir);
  if (!check) return bundle_internal(fmt::format("invalid tactile {}: {}", tc::kContactJson, check.error().display()));
  if (*check != tc::EntryCheck::Verified)
    return bundle_internal(fmt::format("tactile {} does not validate staged artifacts: {}", d.device_sn, entry_check_reason(*check)));
  return {};
}

std::expected<void, SdkError> check_bags(const DeviceManifest& d, const fs::path& staging) {
  for (const auto& bag : d.bags) {
    auto entry = sanitize_zip_entry(bag.path);
    if (!entry) return std::unexpected(entry.error());
    const fs::path staged = staging / *entry;
    if (auto ok = verify_staged_file(staged, bag.sha256, bag.path); !ok) return ok;
    auto content = read_source_file(staged, kBundleEntryLimit);
    if (!content) return bundle_internal(fmt::format("failed to read {}: {}", staged.string(), content.error()));
    auto frames = count_bag_frames(content->bytes);
    if (!frames) return bundle_invalid(fmt::format("bag {} failed contract check: {}", bag.path, frames.error()));
    if (*frames != bag.frames)
      return bundle_invalid(fmt::format("bag {} frame count {} != manifest {}", bag.path, *frames, bag.frames));
  }
  return {};
}

}  // namespace

ImportStagingDir::~ImportStagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // removes links as links
  bundle_run::untrack(path_);
}

std::expected<ImportStagingDir, SdkError> create_import_staging_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path path = tmp / fmt::format("zarn-user-data-{}{}", bundle_run::pid_tag(), uuid32());
  if (!bundle_run::track(path)) return std::unexpected(bundle_run::interrupted_error());
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    bundle_run::untrack(path);
    return bundle_internal(fmt::format("failed to create staging dir {}: {}", path.string(), errno_text(e)));
  }
  return ImportStagingDir(path);
}

std::expected<void, SdkError> verify_staged_file(const fs::path& staged, std::string_view expected_sha256,
                                                 std::string_view label) {
  if (auto ok = bundle_run::checkpoint("staging"); !ok) return ok;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(staged, ec)))
    return bundle_invalid(fmt::format("bundle missing {}: {}", label, staged.string()));
  auto actual = file_sha256_hex(staged);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected_sha256) return bundle_invalid(fmt::format("{} sha256 mismatch: {} != {}", label, *actual, expected_sha256));
  return {};
}

std::expected<BundleManifest, SdkError> extract_user_bundle(const fs::path& bundle, const fs::path& staging) {
  auto archive = BundleZip::open(bundle);
  if (!archive) return std::unexpected(archive.error());
  if (auto ok = archive->check_entries(); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const fs::path canonical = fs::canonical(staging, ec);
  if (ec) return bundle_internal(fmt::format("failed to canonicalize staging: {}", ec.message()));
  rt::Fd staging_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd) return bundle_internal(fmt::format("failed to canonicalize staging: {}", errno_text(errno)));
  if (auto ok = archive->extract_to(canonical, staging_fd.get()); !ok) return std::unexpected(ok.error());

  auto manifest = read_staged_manifest(staging_fd.get());
  if (!manifest) return manifest;
  if (auto ok = check_header(*manifest); !ok) return std::unexpected(ok.error());
  if (auto ok = check_devices(*manifest); !ok) return std::unexpected(ok.error());
  if (auto ok = check_hand_models(*manifest, canonical); !ok) return std::unexpected(ok.error());
  for (const auto& d : manifest->devices) {
    if (auto ok = check_tactile_model(d, canonical); !ok) return std::unexpected(ok.error());
    if (auto ok = check_bags(d, canonical); !ok) return std::unexpected(ok.error());
  }
  return manifest;
}

std::expected<std::string, SdkError> check_hand_model_entry(std::string_view path, Handedness side) {
  auto entry = sanitize_zip_entry(path);
  if (!entry) return entry;
  const std::string expected = user_hand_model_entry(side);
  if (*entry != expected) return bundle_invalid(fmt::format("hand model path {} does not match expected {}", path, expected));
  return entry;
}

void append_legacy_ik_statuses(const BundleManifest& manifest, const DeviceManifest& device,
                               std::vector<BundleComponentStatus>& statuses) {
  if (!device.ik || manifest.manifest_version >= kBundleManifestVersion) return;
  for (const auto& [name, profile] : legacy_profiles(*device.ik)) {
    if (profile.state != ComponentState::Present) continue;
    statuses.push_back({"hand_model.legacy." + name, device.device_sn, ComponentState::Skipped,
                        ComponentReason::LegacyIkIgnored, profile.filename});
  }
}

std::vector<BundleComponentStatus> summarize_bundle_components(const BundleManifest& m) {
  std::vector<BundleComponentStatus> out;
  if (m.manifest_version >= kBundleManifestVersion && m.user) {
    for (const Handedness side : {Handedness::Left, Handedness::Right}) {
      const auto& meta = hand_model_meta(*m.user, side);
      out.push_back({hand_model_component_name(side), std::nullopt, meta.state, meta.reason, meta.path});
    }
  }
  for (const auto& d : m.devices) {
    append_legacy_ik_statuses(m, d, out);
    const ModelMeta& model = d.tactile.model;
    out.push_back({"tactile.model", d.device_sn, model.state, model.reason, std::nullopt});
    if (d.tactile.params.sensitivity || model.state == ComponentState::Present) {
      out.push_back({"tactile.params", d.device_sn, ComponentState::Present, std::nullopt, std::nullopt});
    } else {
      out.push_back({"tactile.params", d.device_sn, ComponentState::Missing, ComponentReason::ParamMissing, std::nullopt});
    }
    for (const auto& run : d.tactile.runs) out.push_back({"tactile.run", d.device_sn, run.state, run.reason, run.name});
    if (d.tactile.runs.empty()) out.push_back({"tactile.run", d.device_sn, ComponentState::Missing, std::nullopt, std::nullopt});
  }
  return out;
}

std::expected<UserDataInspection, SdkError> inspect_user_data(const fs::path& bundle) {
  auto staging = create_import_staging_dir();
  if (!staging) return std::unexpected(staging.error());
  auto manifest = extract_user_bundle(bundle, staging->path());
  if (!manifest) return std::unexpected(manifest.error());
  // A preview that passes promises an import that passes: the import's own checks, before anything is shown.
  if (auto ok = verify_staged_bundle(*manifest, staging->path()); !ok) return std::unexpected(ok.error());
  UserDataInspection out{manifest->owner.sdk_user_id, manifest->owner.display_name, {}, manifest->created_at,
                         summarize_bundle_components(*manifest), *manifest};
  for (const auto& d : manifest->devices) out.devices.push_back(d.device_sn);
  return out;
}

}  // namespace zarn::sdk
