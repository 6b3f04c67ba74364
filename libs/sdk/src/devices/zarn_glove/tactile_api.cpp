/*
 * Locates a device's tactile model and calibration data, and puts a newly staged model in the
 * place of the current one. An install runs in a fixed order: find the user's model directory,
 * swap the staged directory in by renames, then drop a stored directory parameter that points
 * elsewhere. The parameter is touched only after the swap has succeeded, so a failed swap leaves
 * it as it was. During the swap the prior model waits in a sibling backup directory, which a later
 * promotion can also recover from.
 */
#include "devices/zarn_glove/tactile_api.hpp"

#include <fmt/format.h>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/tactile_calibrator/bag.hpp"

namespace zarn::sdk::glove {
namespace {

namespace fs = std::filesystem;
namespace log = rt::log;

SdkError promote_error(std::string text) { return SdkError::internal("tactile promote: " + text); }

// Empty when the time cannot be read, as for a file that does not exist, so callers need no
// separate existence check.
std::optional<fs::file_time_type> modified(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

// Component by component, so that a trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b) {
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
      if (!c.empty()) out.push_back(c);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

SdkError map_calibrator_error(const tactile_calibrator::TactileCalibratorError& e) {
  return SdkError::internal("tactile calibration: " + e.display());
}

// Both a store without a user and a failed path lookup come back as an empty result; the reason
// for the failure is not passed on.
std::optional<fs::path> resolve_tactile_model_dir(const SdkParamStore& store, std::string_view serial) {
  auto user = store.user();
  if (!user) return std::nullopt;
  auto paths = user_tactile_model_paths(*user, serial);
  if (!paths) return std::nullopt;
  return paths->dir;
}

TactileModelFingerprint tactile_model_fingerprint(const std::optional<fs::path>& dir) {
  TactileModelFingerprint f{dir, std::nullopt};
  // Without an absolute directory the disk is not consulted, and the fingerprint carries the given
  // dir with no time.
  if (!dir || !dir->is_absolute()) return f;
  std::error_code ec;
  const fs::path json = *dir / "contact.json";
  // When contact.json exists, its time alone counts; contact.safetensors is consulted only in its
  // absence.
  f.modified = fs::exists(json, ec) ? modified(json) : modified(*dir / "contact.safetensors");
  return f;
}

std::expected<fs::path, SdkError> resolve_calibration_data_dir(std::string_view user_id, std::string_view serial,
                                                               const std::optional<fs::path>& explicit_dir) {
  // The base is worked out even when an absolute directory is given, so a user or serial it
  // rejects fails in every case. A relative "run1" becomes run1 below the base.
  auto base = tactile_calibration_data_dir(user_id, serial);
  if (!base) return std::unexpected(base.error());
  if (!explicit_dir) return *base;
  if (explicit_dir->is_absolute()) return *explicit_dir;
  return *base / *explicit_dir;
}

// Swaps by rename: canonical to backup, staged to canonical, then the backup is deleted. If the
// second rename fails, the backup is renamed back and the install error is returned, whether or
// not that restore worked.
std::expected<void, SdkError> promote_tactile_model(const fs::path& canonical, const fs::path& staged,
                                                    const PromoteFs& ops) {
  std::error_code ec;
  const fs::path backup = canonical.parent_path() / "model.promote-bak";
  if (canonical.has_parent_path()) {
    fs::create_directories(canonical.parent_path(), ec);
    if (ec) return std::unexpected(promote_error(fmt::format("mkdir {}: {}", canonical.parent_path().string(), ec.message())));
  }

  // A backup without a canonical model is the prior model of a promotion whose restore failed: it goes back in
  // place first, never away.
  const bool has_canonical = fs::exists(canonical, ec);
  if (!has_canonical && fs::exists(backup, ec)) {
    // Once this succeeds there is a canonical model again, and the code below treats the call as
    // an ordinary replacement.
    ops.rename(backup, canonical, ec);
    // Stops here because the backup holds the prior model; going on would install the staged one
    // and leave the backup to be deleted by a later promotion.
    if (ec) {
      return std::unexpected(promote_error(
          fmt::format("prior model still at {}; restore it before promoting again", backup.string())));
    }
  } else {
    // The way must be clear for the rename to backup below, since renaming a directory onto a
    // non-empty one fails.
    fs::remove_all(backup, ec);  // a leftover of an earlier run; absent is normal
  }

  // Checked afresh instead of using has_canonical, which is out of date when the backup has just
  // been moved back.
  if (!fs::exists(canonical, ec)) {
    ops.rename(staged, canonical, ec);
    if (ec) return std::unexpected(promote_error(fmt::format("install staged model: {}", ec.message())));
    return {};
  }
  ops.rename(canonical, backup, ec);
  if (ec) return std::unexpected(promote_error(fmt::format("back up canonical model: {}", ec.message())));
  // Install and restore each get their own error code, so the install failure can still be
  // reported after the restore attempt has run.
  std::error_code install;
  ops.rename(staged, canonical, install);
  if (!install) {
    // The new model is already in place, so a failed deletion is not an error; the next promotion
    // clears what is left.
    fs::remove_all(backup, ec);
    return {};
  }
  std::error_code restore;
  ops.rename(backup, canonical, restore);
  if (restore) {
    // The backup is left on disk, and the next promotion tries to move it back before anything
    // else.
    log::error(kTactileApiTarget, "tactile promote: install failed and restore also failed ({}); prior model preserved at {}",
               restore.message(), backup.string());
  }
  return std::unexpected(promote_error(fmt::format("install staged model: {}", install.message())));
}

std::optional<std::string> get_text_param(const SdkParamStore& store, std::string_view key) {
  return store.get_string(key);
}

std::expected<void, SdkError> clear_stale_model_dir(SdkParamStore* store, std::string_view user_id,
                                                    std::string_view serial, const fs::path& installed) {
  // Owns a store loaded here for as long as the raw pointer refers to it; a store passed by the
  // caller stays the caller's.
  SdkParamStorePtr opened;
  if (store == nullptr) {
    auto loaded = param_store_load(std::string(serial), std::string(user_id), kGloveDeviceType);
    if (!loaded) return std::unexpected(loaded.error());
    opened = std::move(*loaded);
    store = opened.get();
  }
  const auto value = get_text_param(*store, kTactileModelDirKey);
  // Nothing is written when the parameter is absent, empty or already names the installed
  // directory.
  if (!value || value->empty() || same_path(*value, installed)) return {};
  log::warn(kTactileApiTarget,
            "tactile install: resetting stale explicit {}={} to empty so the freshly installed model at {} takes "
            "effect (SN default load)",
            kTactileModelDirKey, tactile_calibrator::quoted_for_message(*value), installed.string());
  // The parameter store keeps no such key (a param file that holds it loads without it), so the key goes: to
  // every reader a removed key and the empty text are the same.
  store->remove(kTactileModelDirKey);
  return store->flush(user_id);
}

std::expected<fs::path, SdkError> install_tactile_model(std::string_view user_id, std::string_view serial,
                                                        SdkParamStore* store, const fs::path& staged) {
  auto paths = user_tactile_model_paths(user_id, serial);
  if (!paths) return std::unexpected(paths.error());
  if (auto promoted = promote_tactile_model(paths->dir, staged); !promoted) return std::unexpected(promoted.error());
  // An error from this step does not undo the promotion: the new model stays installed although
  // the call reports failure.
  if (auto cleared = clear_stale_model_dir(store, user_id, serial, paths->dir); !cleared) {
    return std::unexpected(cleared.error());
  }
  return paths->dir;
}

}  // namespace zarn::sdk::glove
