// What goes into a user's bundle: the hand models, then per device its tactile model, sensitivity and newest
// complete run, each with the status line that says what was found.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/time_text.hpp"
#include "user_bundle/errors.hpp"
#include "user_bundle/source_file.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/tactile_runs.hpp"
#include "zarn/sdk/user_bundle/export.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";
constexpr std::uint8_t kGloveType = 1;


// A regular file itself, not a link to one: links in the user's tree are not followed.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  // A missing path yields the type not_found rather than an exception, so absent and unreadable
  // paths both come out as false.
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool is_plain_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

BundleComponentStatus status(std::string component, std::optional<std::string> device, ComponentState state,
                             std::optional<ComponentReason> reason, std::optional<std::string> path) {
  return {std::move(component), std::move(device), state, reason, std::move(path)};
}

// Calls f(entry) for every entry of an existing directory; a missing directory lists nothing. The errors are
// "{open_error}: {err}" and "{entry_error}: {err}".
template <class F>
std::expected<void, SdkError> each_entry(const fs::path& dir, std::string_view open_error, std::string_view entry_error,
                                         F&& f) {
  // A link to a directory is treated like a missing one and lists nothing, without an error.
  if (!is_plain_dir(dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return bundle_internal(fmt::format("{}: {}", open_error, ec.message()));
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop stops
  // and the test after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    f(*it);
  }
  if (ec) return bundle_internal(fmt::format("{}: {}", entry_error, ec.message()));
  return {};
}

// "failed to read {what} dir {dir}" and "failed to read {what} entry".
template <class F>
std::expected<void, SdkError> each_base_entry(const fs::path& base, std::string_view what, F&& f) {
  // The word in what is both the name of the subdirectory and the word used in the messages.
  const fs::path dir = base / what;
  return each_entry(dir, fmt::format("failed to read {} dir {}", what, dir.string()),
                    fmt::format("failed to read {} entry", what), std::forward<F>(f));
}

// Unites the serials hinted at by three places: parameter files, hand-named model files and
// tactile directories. A device needs to appear in only one of them. The set removes repeats and
// fixes the order in which devices reach the manifest, whatever order the directories list them
// in.
std::expected<std::set<std::string>, SdkError> candidate_serials(const fs::path& base) {
  std::set<std::string> names;  // std::string orders bytes as unsigned
  const auto add = [&](std::string name) {
    // Names that are no valid serial are passed over silently, so unrelated files in these
    // directories do not fail the export.
    if (validate_device_serial(name)) names.insert(std::move(name));
  };
  auto params = each_base_entry(base, "params", [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (fs::is_regular_file(e.symlink_status(ec)) && e.path().extension() == ".toml") add(e.path().stem().string());
  });
  if (!params) return std::unexpected(params.error());
  auto models = each_base_entry(base, "models", [&](const fs::directory_entry& e) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    // The serial is what stands before the first _hand: SN1_hand_left.bin gives SN1. A name that
    // starts with _hand gives an empty text, which is left to validate_device_serial.
    if (const auto at = name.find("_hand"); fs::is_regular_file(e.symlink_status(ec)) && at != std::string::npos)
      add(name.substr(0, at));
  });
  if (!models) return std::unexpected(models.error());
  auto tactile = each_base_entry(base, "tactile", [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (fs::is_directory(e.symlink_status(ec))) add(e.path().filename().string());
  });
  if (!tactile) return std::unexpected(tactile.error());
  return names;
}

// Collects what one stage found. collect_device fills one of its own and merges it only when the
// device is kept, so a dropped device leaves no trace in the bundle.
struct Gathered {
  std::vector<BundleFile> files;      // hand models and tactile models
  std::vector<BundleFile> bag_files;  // packed after every device's model files
  std::vector<BundleComponentStatus> statuses;
};

// Records the path, digest and size of a file, not its bytes. On success the new record is the
// last of out.files, and the callers read its digest from there.
std::expected<void, SdkError> queue_file(Gathered& out, std::string entry, const fs::path& source) {
  auto digest = digest_source_file(source);
  if (!digest) return bundle_internal(fmt::format("failed to read {}: {}", source.string(), digest.error()));
  out.files.push_back({std::move(entry), source, std::move(digest->sha256), digest->size});
  return {};
}

// A missing model is a result and not an error: it gets a status line and a Missing entry in the
// manifest. Only a path that cannot be formed or a file that cannot be read fails the export.
std::expected<HandModelFileMeta, SdkError> collect_hand_model(const UserInfo& user, Handedness side, Gathered& out) {
  auto source = user_hand_model_path(user.user_id, side);
  if (!source) return std::unexpected(source.error());
  HandModelFileMeta meta{.path = user_hand_model_entry(side)};
  if (is_plain_file(*source)) {
    if (auto queued = queue_file(out, *meta.path, *source); !queued) return std::unexpected(queued.error());
    meta.state = ComponentState::Present;
    meta.sha256 = out.files.back().sha256;
  } else {
    meta.state = ComponentState::Missing;
    meta.reason = ComponentReason::FileMissing;
  }
  out.statuses.push_back(status(hand_model_component_name(side), std::nullopt, meta.state, meta.reason, source->string()));
  return meta;
}

std::expected<ModelMeta, SdkError> collect_tactile_model(const UserInfo& user, const std::string& serial,
                                                         Gathered& out) {
  auto paths = user_tactile_model_paths(user.user_id, serial);
  if (!paths) return std::unexpected(paths.error());
  const fs::path json = paths->dir / "contact.json";
  ModelMeta meta;
  // The model counts only as a whole: if one of the three files is absent, none is queued and the
  // reason is IncompletePair.
  if (is_plain_file(paths->safetensors) && is_plain_file(paths->npz) && is_plain_file(json)) {
    const std::pair<std::string_view, const fs::path*> files[] = {
        {"tactile/contact.safetensors", &paths->safetensors}, {"tactile/contact.npz", &paths->npz},
        {"tactile/contact.json", &json}};
    // Runs parallel to files above: safetensors, npz, json. Changing the order of one array
    // without the other would store digests under the wrong names.
    std::optional<std::string>* digests[] = {&meta.safetensors_sha256, &meta.npz_sha256, &meta.json_sha256};
    for (std::size_t i = 0; i < 3; ++i) {
      if (auto queued = queue_file(out, device_entry_name(serial, files[i].first), *files[i].second); !queued)
        return std::unexpected(queued.error());
      *digests[i] = out.files.back().sha256;
    }
    meta.state = ComponentState::Present;
  } else {
    meta.reason = ComponentReason::IncompletePair;
  }
  out.statuses.push_back(status("tactile.model", serial, meta.state, meta.reason, paths->dir.string()));
  return meta;
}

std::optional<double> stored_sensitivity(const SdkParamStore& store) {
  const auto value = store.get(kSensitivityKey);
  if (!value) return std::nullopt;
  if (const auto* d = value->get_if<double>()) return *d;
  // A whole number in the store is taken as well, so 3 is exported as 3.0. A value of another kind
  // counts as not set.
  if (const auto* i = value->get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

struct RunDir {
  std::string name;
  fs::path dir;
  std::vector<fs::path> bags;  // sorted by path
};

// The last complete run in name order, if any.
std::expected<std::optional<RunDir>, SdkError> newest_complete_run(const fs::path& runs_dir) {
  std::vector<RunDir> complete;
  // The callback returns nothing, so an error inside a run directory is kept here. The entries
  // after it are skipped, and the error is returned once the listing ends.
  std::optional<SdkError> failed;
  auto listed = each_entry(runs_dir, fmt::format("failed to read tactile runs {}", runs_dir.string()),
                           fmt::format("failed to read run entry under {}", runs_dir.string()),
                           [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (failed || !fs::is_directory(e.symlink_status(ec))) return;
    RunDir run{e.path().filename().string(), e.path(), {}};
    // The run name becomes part of an archive path, so a directory whose name does not pass as one
    // path segment is left out.
    if (!check_path_segment(run.name)) return;
    const std::string run_error = fmt::format("failed to read run dir {}", run.dir.string());
    auto bags = each_entry(run.dir, run_error, run_error, [&](const fs::directory_entry& b) {
      std::error_code bec;
      // A name that is not one plain path component would become another path in the archive.
      if (fs::is_regular_file(b.symlink_status(bec)) && b.path().extension() == ".bag" &&
          check_path_segment(b.path().filename().string()))
        run.bags.push_back(b.path());
    });
    if (!bags) {
      failed = bags.error();
      return;
    }
    // Directory listings come in no fixed order; sorting gives the bags the same order in the
    // manifest and the archive on each export.
    std::ranges::sort(run.bags);
    if (is_complete_tactile_run(run.name, run.bags)) complete.push_back(std::move(run));
  });
  if (!listed) return std::unexpected(listed.error());
  if (failed) return std::unexpected(*failed);
  if (complete.empty()) return std::optional<RunDir>{};
  // Newest means greatest by name, compared as text and not by modification time.
  return *std::ranges::max_element(complete, {}, &RunDir::name);
}

// Without meta no run is exported, and bags is then empty too.
struct CollectedRun {
  std::optional<RunMeta> meta;
  std::vector<BagMeta> bags;
};

std::expected<CollectedRun, SdkError> collect_tactile_run(const UserInfo& user, const std::string& serial,
                                                          Gathered& out) {
  auto runs_dir = tactile_calibration_data_dir(user.user_id, serial);
  if (!runs_dir) return std::unexpected(runs_dir.error());
  auto run = newest_complete_run(*runs_dir);
  if (!run) return std::unexpected(run.error());
  // No complete run is a normal outcome: it is reported as Missing, and the device can still be
  // exported for its model or sensitivity.
  if (!*run) {
    out.statuses.push_back(status("tactile.run", serial, ComponentState::Missing, std::nullopt, std::nullopt));
    return CollectedRun{};
  }
  CollectedRun collected;
  // Held apart from out until the last bag has passed, so a run with one bad bag adds no file at
  // all.
  std::vector<BundleFile> files;
  for (const auto& bag : (*run)->bags) {
    // The bag is read once, and the same bytes serve for the frame count, the digest and the size.
    // The limit is that of a single bundle entry, and a bag over it fails the whole export.
    auto read = read_source_file(bag, kBundleEntryLimit);
    if (!read) return bundle_internal(fmt::format("failed to read {}: {}", bag.string(), read.error()));
    if (read->over_limit) return bundle_internal("bundle would exceed user data bundle size limits");
    auto frames = count_bag_frames(read->bytes);
    // A bag whose frames cannot be counted drops the entire run, with the status Skipped; the
    // export itself goes on.
    if (!frames) {
      out.statuses.push_back(status("tactile.run", serial, ComponentState::Skipped,
                                    ComponentReason::InvalidBagContract, (*run)->dir.string()));
      return CollectedRun{};
    }
    if (!bag.has_filename()) return bundle_internal("bag path has no file name");
    // For serial SN1, run run_5 and bag step1_a.bag, the part passed on is
    // tactile-runs/run_5/step1_a.bag. The manifest and the file list get the same entry name,
    // which ties a bag's digest to its file.
    const std::string entry =
        device_entry_name(serial, fmt::format("tactile-runs/{}/{}", (*run)->name, bag.filename().string()));
    std::string sha = bytes_sha256_hex(read->bytes);
    collected.bags.push_back({entry, sha, *frames});
    files.push_back({entry, bag, std::move(sha), read->bytes.size()});
  }
  std::ranges::move(files, std::back_inserter(out.bag_files));
  collected.meta = RunMeta{.state = ComponentState::Present, .name = (*run)->name, .source_user_id = user.user_id};
  out.statuses.push_back(status("tactile.run", serial, ComponentState::Present, std::nullopt, (*run)->dir.string()));
  return collected;
}

// The device's manifest entry, or none when it has nothing to export (its files and statuses are then dropped).
std::expected<std::optional<DeviceManifest>, SdkError> collect_device(const UserInfo& user, const std::string& serial,
                                                                      Gathered& out) {
  if (auto ok = check_path_segment(serial); !ok) return std::unexpected(ok.error());
  // A parameter store that fails to load ends the whole export, even if the device has a model or
  // a run.
  auto store = param_store_load(serial, user.user_id, kGloveType);
  if (!store) return std::unexpected(store.error());

  Gathered mine;
  DeviceManifest device{.device_sn = serial};
  auto model = collect_tactile_model(user, serial, mine);
  if (!model) return std::unexpected(model.error());
  device.tactile.model = *model;
  const bool model_present = model->state == ComponentState::Present;

  device.tactile.params.sensitivity = stored_sensitivity(**store);
  // The params line also says Present when only the model was found; ParamMissing is reported when
  // both are absent.
  if (device.tactile.params.sensitivity || model_present) {
    mine.statuses.push_back(status("tactile.params", serial, ComponentState::Present, std::nullopt, std::nullopt));
  } else {
    mine.statuses.push_back(
        status("tactile.params", serial, ComponentState::Missing, ComponentReason::ParamMissing, std::nullopt));
  }

  auto run = collect_tactile_run(user, serial, mine);
  if (!run) return std::unexpected(run.error());
  if (run->meta) device.tactile.runs.push_back(*run->meta);
  device.bags = std::move(run->bags);

  // One of the three is enough to keep the device. If its only content was a run skipped for a bad
  // bag, the device goes, and the Skipped line with it.
  if (!model_present && !device.tactile.params.sensitivity && !run->meta) return std::optional<DeviceManifest>{};
  std::ranges::move(mine.files, std::back_inserter(out.files));
  std::ranges::move(mine.bag_files, std::back_inserter(out.bag_files));
  std::ranges::move(mine.statuses, std::back_inserter(out.statuses));
  return device;
}

// An import refuses a bundle past its limits; export refuses to write one.
bool within_import_limits(const std::vector<BundleFile>& files, std::uint64_t manifest_size) {
  // The extra one is the manifest, which is an entry of the archive but not part of files.
  if (files.size() + 1 > kBundleMaxEntries) return false;
  std::uint64_t total = manifest_size;
  for (const auto& f : files) {
    if (f.size > kBundleEntryLimit) return false;
    // Forty bags of 60 MiB each pass the limit of 64 MiB per entry but add up to 2400 MiB, over
    // the 2048 MiB allowed in all. The sum cannot overflow, as both the number of files and the
    // size of each are already bounded.
    total += f.size;
  }
  return manifest_size <= kBundleEntryLimit && total <= kBundleTotalLimit;
}

}  // namespace

// Gathers the hand models first, then device by device, and builds the manifest and the file list
// from the same findings. The first error ends the collection. Sources are only read here; nothing
// is packed yet.
std::expected<CollectedBundle, SdkError> collect_user_bundle(const UserInfo& user) {
  Gathered hand_models;
  auto left = collect_hand_model(user, Handedness::Left, hand_models);
  if (!left) return std::unexpected(left.error());
  auto right = collect_hand_model(user, Handedness::Right, hand_models);
  if (!right) return std::unexpected(right.error());

  auto serials = candidate_serials(user_data_dir(user.user_id));
  if (!serials) return std::unexpected(serials.error());
  Gathered gathered = std::move(hand_models);
  std::vector<DeviceManifest> devices;
  for (const auto& serial : *serials) {
    auto device = collect_device(user, serial, gathered);
    if (!device) return std::unexpected(device.error());
    // An empty result means that the device had nothing to export; it is passed over without an
    // error.
    if (*device) devices.push_back(std::move(**device));
  }
  // Status lines alone make no bundle: at least one device or one hand model has to be present.
  if (devices.empty() && left->state != ComponentState::Present && right->state != ComponentState::Present)
    return bundle_internal(fmt::format("no calibration data found for user {}", user.display_name));

  CollectedBundle out;
  out.manifest.created_at = rfc3339_utc_now();
  out.manifest.owner = {user.user_id, user.display_name, user.is_default};
  out.manifest.user = UserMeta{{*left, *right}};
  out.manifest.devices = std::move(devices);
  out.statuses = std::move(gathered.statuses);
  out.files = std::move(gathered.files);
  // Bags go behind all model files of all devices, which is why they were kept in a list of their
  // own.
  std::ranges::move(gathered.bag_files, std::back_inserter(out.files));
  // The manifest counts toward the limits with the size of its final text, so this test has to
  // follow the last change to out.manifest.
  if (!within_import_limits(out.files, bundle_manifest_text(out.manifest).size()))
    return bundle_internal("bundle would exceed user data bundle size limits");
  return out;
}

}  // namespace zarn::sdk
