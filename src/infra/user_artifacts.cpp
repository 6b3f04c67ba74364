/*
 * Builds the picture of one user's calibration files by probing the SDK's directory tree.
 * `user_artifacts` first checks that a home directory and a usable id exist, then gathers glove
 * serials from two directories and has `tactile_artifact` fill in one entry per valid serial. What
 * is absent or unreadable mostly shows up as an empty option, a false flag or a shorter list
 * rather than as an error.
 */
#include "infra/user_artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "infra/home.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::cli::infra {
namespace {

namespace fs = std::filesystem;

// The order here is the order in which missing files are reported.
constexpr std::string_view kModelFiles[] = {"contact.safetensors", "contact.npz", "contact.json"};

// The names of a directory's entries that pass `keep`, sorted; nothing when it cannot be read.
template <class Keep>
std::vector<std::string> entry_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code overloads make a failed open or step end the loop instead of throwing; names
  // collected before a failed step are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The default user is addressed by an empty id in the SDK calls below, whatever `user_id` holds.
std::string_view user_id_of(const sdk::UserInfo& user) { return user.is_default ? std::string_view() : user.user_id; }

TactileArtifact tactile_artifact(std::string_view id, const std::string& serial) {
  TactileArtifact t{.serial = serial};
  const auto model = sdk::user_tactile_model_paths(id, serial);
  if (!model) return t;
  for (const auto name : kModelFiles) {
    std::error_code ec;
    // A failing check counts as missing. With only contact.npz present, `model_partial` is true
    // and the other two names are listed, so the model is not complete.
    if (fs::exists(model->dir / name, ec)) t.model_partial = true;
    else t.missing_model_files.emplace_back(name);
  }
  t.model_complete = t.missing_model_files.empty();
  if (t.model_complete) {
    if (auto json = file_artifact(model->dir / "contact.json")) t.model_modified = json->modified;
  }
  t.sensitivity_set = params_have_sensitivity(id, serial);
  t.runs = entry_names(*sdk::tactile_calibration_data_dir(id, serial), [](const auto&) { return true; });
  return t;
}

}  // namespace

std::optional<fs::path> sdk_data_root() {
  if (!home_dir()) return std::nullopt;
  return sdk::sdk_root_dir();
}

std::optional<fs::path> import_backup_root() {
  auto root = sdk_data_root();
  if (!root) return std::nullopt;
  return *root / "calibration-import-backups";
}

std::optional<FileArtifact> file_artifact(const fs::path& path) {
  struct stat st {};
  // `stat` follows symbolic links, so a link to a regular file counts as one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileArtifact out{.path = path, .size = static_cast<std::uint64_t>(st.st_size), .modified = std::nullopt};
  // A nanosecond part outside one second leaves the time empty but keeps the size. In range the
  // parts add up: 10 s and 500,000,000 ns give 10.5 s.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    out.modified = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return out;
}

bool params_have_sensitivity(std::string_view user_id, std::string_view serial) {
  const auto table = sdk::read_param_file(user_id, serial);
  if (!table) return false;
  const auto algorithms = table->find("algorithms");
  if (algorithms == table->end()) return false;
  const auto* a = algorithms->second.get_if<sdk::ParamTable>();
  if (a == nullptr) return false;
  const auto binary = a->find("tactile_binary");
  if (binary == a->end()) return false;
  const auto* b = binary->second.get_if<sdk::ParamTable>();
  // Only the key's presence counts, not its value. A missing key or a non-table on the way here
  // has already given false.
  return b != nullptr && b->contains("sensitivity");
}

UserArtifacts user_artifacts(const sdk::UserInfo& user) {
  UserArtifacts out;
  const std::string_view id = user_id_of(user);
  if (!sdk_data_root() || !sdk::is_valid_user_id(id)) return out;
  if (!user.is_default) {
    out.left_hand = file_artifact(*sdk::user_hand_model_path(id, sdk::Handedness::Left));
    out.right_hand = file_artifact(*sdk::user_hand_model_path(id, sdk::Handedness::Right));
  }
  const fs::path base = sdk::user_data_dir(id);
  // The set merges both sources and sorts them: a glove with tuned parameters but no tactile
  // directory still appears, and one found in both appears once.
  std::set<std::string> serials;
  for (auto& s : entry_names(base / "tactile", [](const fs::directory_entry& e) { return e.is_directory(); })) {
    serials.insert(std::move(s));
  }
  const auto tuned = [&](const fs::directory_entry& e) {
    return e.is_regular_file() && e.path().extension() == ".toml" &&
           params_have_sensitivity(id, e.path().stem().string());
  };
  for (const auto& name : entry_names(base / "params", tuned)) serials.insert(fs::path(name).stem().string());
  for (const auto& serial : serials) {
    // Directory and file names are arbitrary, so those that are not valid serials are dropped
    // here.
    if (sdk::validate_device_serial(serial)) out.tactile.push_back(tactile_artifact(id, serial));
  }
  return out;
}

}  // namespace zarn::cli::infra
