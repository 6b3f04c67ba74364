// An import's flow: extract and check everything, resolve the local owner, prepare every component beside its
// target, then commit them together; a failure leaves the user's tree as it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "params/file.hpp"
#include "support/errno_text.hpp"
#include "support/time_text.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/install.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;
namespace tc = tactile_calibrator;

// Imports a user bundle in stages, so that the user's tree changes only at the commit.
// import_user_data extracts and verifies in a staging directory, resolves the owner, takes the
// owner's lock and calls install. The prepare_* functions share one Install: they write new
// content to the hidden paths that InstallTransaction hands out and add a status for what they
// did. Nothing sits at its target until tx.commit() renames it there, so a return before that
// leaves the clean-up to the transaction's destructor. recover_interrupted_import finishes or
// undoes what a killed import left behind.
constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";
constexpr std::uint8_t kGlove = 1;

// A new file of mode 0600, never through a link, synced; the error is the system's text.
std::expected<void, std::string> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing name an error instead of truncating it, and also refuses a symbolic
  // link as the last component.
  rt::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_text(errno));
  // A write may take fewer bytes than asked, so `at` carries the progress: of 10000 bytes, a first
  // write of 4096 leaves 5904 for the next. Empty input skips the loop and leaves an empty file,
  // still synced.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; treating it as progress would
    // loop forever.
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    at += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the commit renames the file over its target, or a power
  // loss could leave the new name with missing data.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_staged(const fs::path& path) {
  auto read = read_source_file(path, kBundleEntryLimit);
  if (!read) return std::unexpected(read.error());
  // `bytes` is a member, which a plain return would copy; the move avoids duplicating a large
  // entry.
  return std::move(read->bytes);  // extraction bounded every file by the entry limit
}

// The state shared by the prepare steps of one install. The first four members are references to
// objects of install and its caller, so an Install must not outlive that call. Statuses say
// Present before the commit has happened; they are true only because install returns them after a
// successful commit and drops them on failure.
struct Install {
  const BundleManifest& manifest;
  const UserInfo& owner;
  const fs::path& staging;
  InstallTransaction& tx;
  std::vector<BundleComponentStatus> statuses;
  // The sides whose model was prepared, kept so that the hand_model_written callback runs for
  // exactly these after the commit.
  std::vector<Handedness> hand_models;
};

// Prepares up to two hand models, left then right. A manifest older than kBundleManifestVersion
// installs none and only has its legacy profiles reported. Sides that are not Present get no
// status here; summarize_skipped_components adds the Missing ones.
std::expected<void, SdkError> prepare_hand_models(Install& in) {
  const BundleManifest& m = in.manifest;
  if (m.manifest_version < kBundleManifestVersion) {
    report_legacy_ik_profiles(m, in.statuses);
    return {};
  }
  if (!m.user) return {};
  // For the default user a present model is reported as Skipped and the import goes on, so the
  // rest of the bundle still installs.
  const bool default_user = in.owner.is_default || in.owner.user_id.empty();
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    const auto& meta = hand_model_meta(*m.user, side);
    if (meta.state != ComponentState::Present) continue;
    const std::string component = hand_model_component_name(side);
    if (default_user) {
      in.statuses.push_back(
          {component, std::nullopt, ComponentState::Skipped, ComponentReason::DefaultUserIkDisabled, std::nullopt});
      continue;
    }
    if (!meta.path) return bundle_internal(fmt::format("present {} missing path", component));
    auto entry = check_hand_model_entry(*meta.path, side);
    if (!entry) return std::unexpected(entry.error());
    auto bytes = read_staged(in.staging / *entry);
    if (!bytes) return bundle_internal(fmt::format("failed to read {}: {}", (in.staging / *entry).string(), bytes.error()));
    auto target = user_hand_model_path(in.owner.user_id, side);
    if (!target) return std::unexpected(target.error());
    // prepare journals the sibling path before anything is written to it, so a write that fails
    // halfway leaves a file the transaction knows to remove.
    auto prepared = in.tx.prepare(*target, false);
    if (!prepared) return std::unexpected(prepared.error());
    if (auto w = write_new_file(*prepared, *bytes); !w)
      return bundle_internal(fmt::format("failed to write temporary hand model {}: {}", prepared->string(), w.error()));
    // The status names the target, not the sibling just written, because the sibling's name is
    // gone after the commit.
    in.statuses.push_back({component, std::nullopt, ComponentState::Present, std::nullopt, target->string()});
    in.hand_models.push_back(side);
  }
  return {};
}

// Builds the complete model directory beside the target and lets the commit swap it in as one
// replacement. An existing directory is moved aside whole, so none of its files mix with the new
// ones.
std::expected<void, SdkError> prepare_tactile_model(Install& in, const DeviceManifest& d) {
  if (d.tactile.model.state != ComponentState::Present) return {};
  auto paths = user_tactile_model_paths(in.owner.user_id, d.device_sn);
  if (!paths) return std::unexpected(paths.error());
  const fs::path staged = in.staging / "devices" / d.device_sn / "tactile";
  auto weights = read_staged(staged / tc::kContactSafetensors);
  if (!weights) return bundle_internal(fmt::format("failed to read staged tactile weights: {}", weights.error()));
  auto npz = read_staged(staged / tc::kContactNpz);
  if (!npz) return bundle_internal(fmt::format("failed to read staged tactile calibration: {}", npz.error()));
  auto prepared = in.tx.prepare(paths->dir, true);
  if (!prepared) return std::unexpected(prepared.error());
  if (::mkdir(prepared->c_str(), 0700) != 0)  // the publisher would make it with the umask's mode
    return bundle_internal(
        fmt::format("failed to publish tactile model: contact_info: mkdir {}: {}", prepared->string(), errno_text(errno)));
  const tc::Provenance provenance{d.device_sn, std::nullopt, std::nullopt};
  if (auto ok = tc::publish_contact_model(*prepared, *weights, *npz, provenance); !ok)
    return bundle_internal(fmt::format("failed to publish tactile model: {}", ok.error().display()));
  in.statuses.push_back({"tactile.model", d.device_sn, ComponentState::Present, std::nullopt, paths->dir.string()});
  return {};
}

// Makes one replacement per present run, so each run directory is swapped as a unit and runs
// already on disk under other names stay.
std::expected<void, SdkError> prepare_tactile_runs(Install& in, const DeviceManifest& d) {
  auto calibration = tactile_calibration_data_dir(in.owner.user_id, d.device_sn);
  if (!calibration) return std::unexpected(calibration.error());
  // Runs even for a device without a present run, so the calibration directory exists after the
  // commit either way. Directories made here are journaled and removed again, while empty, if the
  // install fails.
  if (auto ok = in.tx.make_dirs(*calibration); !ok) return ok;
  for (const auto& run : d.tactile.runs) {
    if (run.state != ComponentState::Present) continue;
    if (auto ok = check_path_segment(run.name); !ok) return ok;
    // The same call verify_staged_bundle made, repeated here for the staged paths it returns.
    auto bags = collect_run_bags(d, in.staging, run.name);
    if (!bags) return std::unexpected(bags.error());
    const fs::path target = *calibration / run.name;
    auto prepared = in.tx.prepare(target, true);
    if (!prepared) return std::unexpected(prepared.error());
    if (::mkdir(prepared->c_str(), 0700) != 0)
      return bundle_internal(fmt::format("failed to create {}: {}", prepared->string(), errno_text(errno)));
    for (const auto& [path, staged] : *bags) {
      // Bags land flat in the run directory under their filename alone. collect_run_bags has
      // refused duplicate names, which would otherwise fail on the exclusive create.
      const fs::path destination = *prepared / staged.filename();
      auto bytes = read_staged(staged);
      auto written = bytes ? write_new_file(destination, *bytes) : std::expected<void, std::string>(std::unexpected(bytes.error()));
      if (!written)
        return bundle_internal(
            fmt::format("failed to copy run bag {} -> {}: {}", staged.string(), destination.string(), written.error()));
    }
    in.statuses.push_back({"tactile.run", d.device_sn, ComponentState::Present, std::nullopt, target.string()});
  }
  return {};
}

// Changes one key of the device's parameters: the current table is read, the sensitivity set and
// the whole file written anew, so the other values in the table carry over. The range was checked
// earlier by verify_staged_bundle, not here.
std::expected<void, SdkError> prepare_sensitivity(Install& in, const DeviceManifest& d, double sensitivity) {
  auto table = read_param_file(in.owner.user_id, d.device_sn);
  if (!table) return std::unexpected(table.error());
  if (auto ok = param_table_set_path(*table, kSensitivity, sensitivity); !ok) return ok;
  auto text = param_file_text(d.device_sn, kGlove, *table);
  if (!text) return std::unexpected(text.error());
  auto target = user_params_path(in.owner.user_id, d.device_sn);
  if (!target) return std::unexpected(target.error());
  auto prepared = in.tx.prepare(*target, false);
  if (!prepared) return std::unexpected(prepared.error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto w = write_new_file(*prepared, bytes); !w)
    return bundle_internal(fmt::format("failed to write {}: {}", prepared->string(), w.error()));
  return {};
}

std::expected<void, SdkError> prepare_device(Install& in, const DeviceManifest& d) {
  // The serial becomes a directory name in the paths built below, so it must pass as a single path
  // segment first.
  if (auto ok = check_path_segment(d.device_sn); !ok) return ok;
  if (auto ok = prepare_tactile_model(in, d); !ok) return ok;
  const auto& sensitivity = d.tactile.params.sensitivity;
  // A model without a sensitivity also counts as Present here, though no parameter file is then
  // prepared; Missing is reported only when the device brings neither.
  if (sensitivity || d.tactile.model.state == ComponentState::Present) {
    in.statuses.push_back({"tactile.params", d.device_sn, ComponentState::Present, std::nullopt, std::nullopt});
  } else {
    in.statuses.push_back(
        {"tactile.params", d.device_sn, ComponentState::Missing, ComponentReason::ParamMissing, std::nullopt});
  }
  if (auto ok = prepare_tactile_runs(in, d); !ok) return ok;
  if (sensitivity) return prepare_sensitivity(in, d, *sensitivity);
  return {};
}

// Runs with the user's lock held, by import_user_data or by its caller. Recovery, preparation and
// commit must keep this order, and each early return between the transaction's construction and
// the commit discards the prepared siblings through its destructor.
std::expected<std::vector<BundleComponentStatus>, SdkError> install(const BundleManifest& manifest,
                                                                    const UserInfo& owner, const fs::path& staging,
                                                                    const ImportOptions& options) {
  const fs::path base = user_data_dir(owner.user_id);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return bundle_internal(fmt::format("failed to create {}: {}", base.string(), ec.message()));
  // An earlier import's journal has to be settled first: the first prepare below writes a new
  // journal to the same path and would overwrite the only record of the old backups.
  if (auto ok = recover_install(base); !ok) return std::unexpected(ok.error());

  InstallTransaction tx(base, {options.fault, options.crash});
  Install in{manifest, owner, staging, tx, {}, {}};
  if (auto ok = prepare_hand_models(in); !ok) return std::unexpected(ok.error());
  for (const auto& d : manifest.devices) {
    if (auto ok = prepare_device(in, d); !ok) return std::unexpected(ok.error());
  }
  summarize_skipped_components(manifest, in.statuses);
  if (auto ok = tx.commit(); !ok) return std::unexpected(ok.error());
  // Follows the commit at once; nothing after this point may turn the import into a failure, since
  // the old components are already deleted.
  bundle_run::mark_committed();
  (void)bundle_run::checkpoint("publish");  // committed: a stop no longer undoes it
  // Called after the commit, so a callback that opens the model finds the new one at its target.
  if (options.hand_model_written) {
    for (const Handedness side : in.hand_models) options.hand_model_written(owner.user_id, side);
  }
  return std::move(in.statuses);
}

}  // namespace

// Falls back to the id itself when the user is not found, so the result can go straight into a
// message.
std::string user_display_name(std::string_view user_id) {
  auto user = find_user(user_id);
  return user ? user->display_name : std::string(user_id);
}

std::expected<rt::FileLock, SdkError> acquire_user_import_lock(std::string_view user_id, std::string_view display_name,
                                                               std::chrono::milliseconds wait) {
  // The id is checked before it is used to build a path that is then created.
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(ok.error());
  // The lock is the user's data directory itself: no lock file in the tree that backups and exports copy.
  const fs::path dir = user_data_dir(user_id);
  std::error_code ec;
  // The lock is taken with create off, so the directory must exist by now, even for a user without
  // data.
  fs::create_directories(dir, ec);
  if (ec) return bundle_internal(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The attempt comes before the deadline check, so a wait of zero still tries once. With a wait
  // of 120 ms the attempts fall near 0, 50, 100 and 150 ms, and the last one gives up: the call
  // can overrun by about one sleep.
  for (;;) {
    auto lock = rt::FileLock::acquire(dir, {.wait = false, .create = false});
    if (lock) return std::move(*lock);
    // Only a lock held elsewhere is worth waiting for; any other error is returned at once.
    if (lock.error() != std::errc::resource_unavailable_try_again)
      return bundle_internal(fmt::format("failed to lock {}: {}", dir.string(), lock.error().message()));
    if (std::chrono::steady_clock::now() >= deadline)
      return bundle_internal(fmt::format("another import into user '{}' is running", display_name));
    // flock has no timed wait: the holder is another process, so a short poll until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<UserDataImportReport, SdkError> import_user_data(const fs::path& bundle, const ImportOptions& options) {
  auto staging = create_import_staging_dir();
  if (!staging) return std::unexpected(staging.error());
  auto manifest = extract_user_bundle(bundle, staging->path());
  if (!manifest) return std::unexpected(manifest.error());
  // Verification comes before the owner is resolved, so a refused bundle does not create a user.
  if (auto ok = verify_staged_bundle(*manifest, staging->path()); !ok) return std::unexpected(ok.error());

  // Asked before the owner is ensured, because afterwards the lookup would find the user either
  // way. The failure paths below delete the user only if it was absent here.
  const bool existed = find_user(manifest->owner.sdk_user_id).has_value();
  auto owner = ensure_bundle_owner_user(manifest->owner.sdk_user_id, manifest->owner.display_name, std::nullopt);
  if (!owner) return std::unexpected(owner.error());
  // Declared outside the block so that the lock lasts until the function returns; inside, it would
  // be released before install runs.
  rt::FileLock lock;
  // A flock belongs to the open file, so a second acquire would be refused even by a caller that
  // holds the lock itself, and would wait out the deadline.
  if (!options.caller_holds_user_lock) {
    auto held = acquire_user_import_lock(owner->user_id, owner->display_name);
    if (!held) {
      if (!existed) (void)delete_user(owner->user_id);
      return std::unexpected(held.error());
    }
    lock = std::move(*held);
  }
  auto statuses = install(*manifest, *owner, staging->path(), options);
  if (!statuses) {
    if (!existed) (void)delete_user(owner->user_id);  // nothing of it was kept
    return std::unexpected(statuses.error());
  }
  UserDataImportReport report{owner->user_id, owner->display_name, {}, rfc3339_utc_now(), std::move(*statuses)};
  // Lists every device of the manifest, whatever was installed for it; the statuses tell the
  // components apart.
  for (const auto& d : manifest->devices) report.devices.push_back(d.device_sn);
  return report;
}

std::expected<void, SdkError> recover_interrupted_import() {
  // A tree whose lock another import holds is in that import's hands, not left behind: it is passed over (an
  // import recovers its own target under its lock before it installs).
  const auto recover = [](const fs::path& base) -> std::expected<void, SdkError> {
    // The lock is a local of the lambda, so it is held through recover_install and released before
    // the next tree is tried.
    auto lock = rt::FileLock::acquire(base, {.wait = false, .create = false});
    if (!lock && lock.error() == std::errc::resource_unavailable_try_again) return {};
    if (!lock && lock.error() == std::errc::no_such_file_or_directory) return {};  // nothing to recover
    return recover_install(base);
  };
  // The root is an install base of its own, so it is recovered apart from the directories below
  // users_dir().
  if (auto ok = recover(sdk_root_dir()); !ok) return ok;
  std::error_code ec;
  // A users directory that cannot be opened, such as one not yet created, sets `ec` and ends the
  // loop before its first pass, which counts as success.
  for (fs::directory_iterator it(users_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Reads the entry's own type, so a symbolic link to a directory is passed over.
    if (!fs::is_directory(it->symlink_status(ec))) continue;
    // The first tree that fails to recover ends the walk, and those after it wait for a later
    // call.
    if (auto ok = recover(it->path()); !ok) return ok;
  }
  return {};
}

}  // namespace zarn::sdk
