/*
 * Maps user ids and device serials to places under the SDK's folder in the home directory, and
 * writes hand models there. Ids and serials become path components, so the functions returning an
 * expected path check them first and pass the error on unchanged. The plain path functions check
 * nothing, which leaves validation to their callers. Building a path does not touch the disk; only
 * write_user_hand_model and ensure_parent_dir create anything. An empty user id is valid and
 * stands for the default user, whose data lies directly in the SDK root.
 */
#include "zarn/sdk/user/paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "log/atomic_file.hpp"
#include "log/home_dir.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/uuid.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kLeftModel = "left_hand.urdf";
constexpr std::string_view kRightModel = "right_hand.urdf";

// An allow-list of ASCII characters: with no separator possible and "." and ".." refused, the name
// stays a single component below its parent. max_len counts bytes.
bool is_plain_name(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len || s == "." || s == "..") return false;
  for (const char c : s) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_user_id_text(std::string_view user_id) {
  return fmt::format("invalid SDK user id for storage: {}", user_id);
}

// Checks before building, so an id such as "../x" never becomes part of a path.
std::expected<std::filesystem::path, SdkError> checked_base(std::string_view user_id) {
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  return user_data_dir(user_id);
}

std::expected<std::filesystem::path, SdkError> checked_base(std::string_view user_id, std::string_view serial) {
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_device_serial(serial); !ok) return std::unexpected(std::move(ok.error()));
  return user_data_dir(user_id);
}

// The file name of a path directly inside the user's models directory, or nothing.
std::optional<std::string> model_file_name(std::string_view user_id, const std::filesystem::path& path) {
  // The comparison is purely lexical: links are not resolved and the file need not exist. A file
  // in a subfolder, or a path spelled with "models/../models", has a different parent and gives
  // nothing.
  auto dir = user_models_dir(user_id);
  if (!dir || !path.has_filename() || !path.has_parent_path()) return std::nullopt;
  if (path.parent_path() != *dir) return std::nullopt;
  std::string name = path.filename().string();
  if (!telemetry::valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::filesystem::path sdk_root_dir() { return log::home_dir() / ".zarn" / "sdk"; }
std::filesystem::path users_dir() { return sdk_root_dir() / "users"; }
std::filesystem::path user_registry_path() { return users_dir() / "registry.toml"; }
std::filesystem::path user_dir(std::string_view user_id) { return users_dir() / std::string(user_id); }

// The id must already be validated. "u_1" gives <root>/users/u_1, while the empty id gives <root>
// itself and not the users folder.
std::filesystem::path user_data_dir(std::string_view user_id) {
  if (user_id.empty()) return sdk_root_dir();
  return user_dir(user_id);
}

bool is_valid_user_id(std::string_view user_id) {
  if (user_id.empty()) return true;
  // User directories share the users folder with the registry, so an id like "registry.toml" would
  // claim the registry's own path.
  const bool registry_file = user_id == "registry.toml" || user_id == "registry.lock" || user_id == "registry.toml.tmp";
  return is_plain_name(user_id, 80) && !registry_file;
}

std::expected<void, SdkError> validate_user_id(std::string_view user_id) {
  if (!is_valid_user_id(user_id)) return std::unexpected(SdkError::internal(invalid_user_id_text(user_id)));
  return {};
}

// The same rule as validate_user_id, but reported as invalid data instead of an internal error.
std::expected<void, SdkError> validate_bundle_owner_id(std::string_view user_id) {
  if (!is_valid_user_id(user_id)) return std::unexpected(SdkError::invalid_data(invalid_user_id_text(user_id)));
  return {};
}

// Unlike a user id, a serial may not be empty: it names a file or folder of its own, and an empty
// one would leave just ".toml" or the shared parent folder.
std::expected<void, SdkError> validate_device_serial(std::string_view serial) {
  if (!is_plain_name(serial, 64)) {
    return std::unexpected(SdkError::internal(
        fmt::format("invalid device serial number '{}'; expected a non-empty safe device serial name", serial)));
  }
  return {};
}

std::expected<std::filesystem::path, SdkError> user_models_dir(std::string_view user_id) {
  auto base = checked_base(user_id);
  // On failure `base` already holds the error and is returned as it is; the path functions below
  // follow the same pattern.
  if (base) *base /= "models";
  return base;
}

std::expected<std::filesystem::path, SdkError> user_hand_model_path(std::string_view user_id, Handedness side) {
  auto dir = user_models_dir(user_id);
  if (dir) *dir /= side == Handedness::Right ? kRightModel : kLeftModel;
  return dir;
}

// User "u_1" with serial "SN7" gives <root>/users/u_1/params/SN7.toml; the empty user gives
// <root>/params/SN7.toml.
std::expected<std::filesystem::path, SdkError> user_params_path(std::string_view user_id, std::string_view serial) {
  auto base = checked_base(user_id, serial);
  if (base) *base = *base / "params" / (std::string(serial) + ".toml");
  return base;
}

std::expected<std::filesystem::path, SdkError> user_tactile_dir(std::string_view user_id, std::string_view serial) {
  auto base = checked_base(user_id, serial);
  if (base) *base = *base / "tactile" / std::string(serial);
  return base;
}

std::expected<std::filesystem::path, SdkError> tactile_calibration_data_dir(std::string_view user_id,
                                                                            std::string_view serial) {
  auto dir = user_tactile_dir(user_id, serial);
  if (dir) *dir /= "calibration-data";
  return dir;
}

// Only names the files; whether a model has been stored there is for the caller to find out.
std::expected<TactileModelPaths, SdkError> user_tactile_model_paths(std::string_view user_id, std::string_view serial) {
  auto dir = user_tactile_dir(user_id, serial);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto model = *dir / "model";
  return TactileModelPaths{model, model / "contact.safetensors", model / "contact.npz"};
}

bool is_user_hand_model_path(std::string_view user_id, const std::filesystem::path& path) {
  const auto name = model_file_name(user_id, path);
  return name && (*name == kLeftModel || *name == kRightModel);
}

// "my_hand.urdf" and "my_hand_v2.urdf" qualify; "my.urdf" lacks "_hand", and the two standard
// names are left to is_user_hand_model_path. Case matters.
bool is_user_custom_hand_model_path(std::string_view user_id, const std::filesystem::path& path) {
  const auto name = model_file_name(user_id, path);
  return name && *name != kLeftModel && *name != kRightModel && name->find("_hand") != std::string::npos &&
         name->ends_with(".urdf");
}

std::expected<std::filesystem::path, SdkError> write_user_hand_model(std::string_view user_id, Handedness side,
                                                                     std::string_view content) {
  auto target = user_hand_model_path(user_id, side);
  if (!target) return target;
  if (auto dir = ensure_parent_dir(*target); !dir) return std::unexpected(std::move(dir.error()));
  std::string hex = core::random_uuid();
  std::erase(hex, '-');
  // In the target's own folder, so the replacement does not cross file systems. The random part
  // keeps parallel writers apart, and the ".tmp" ending keeps a leftover from passing as a custom
  // model.
  const auto tmp = target->parent_path() / ("." + target->filename().string() + "." + hex + ".tmp");
  auto written = log::replace_file_through(*target, tmp, std::span<const char>(content.data(), content.size()));
  if (!written) {
    const auto& e = written.error();
    // The step tells whether the new content could not be written or was written but could not
    // take the target's place.
    if (e.step == log::AtomicWriteError::Step::Replace) {
      return std::unexpected(SdkError::internal(
          fmt::format("failed to publish hand model {} -> {}: {}", tmp.string(), target->string(), e.text)));
    }
    return std::unexpected(
        SdkError::internal(fmt::format("failed to write temporary hand model {}: {}", tmp.string(), e.text)));
  }
  return target;
}

std::expected<void, SdkError> ensure_parent_dir(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  // A bare file name has no parent part, so there is nothing to create. A directory that already
  // exists is no error below.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        SdkError::internal(fmt::format("failed to create directory {}: {}", dir.string(), ec.message())));
  return {};
}

}  // namespace zarn::sdk
