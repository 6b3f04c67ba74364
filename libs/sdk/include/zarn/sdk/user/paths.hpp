#pragma once
// Where the SDK keeps per-user data, and the checks that keep user ids and serial numbers from leaving that tree.
// The SDK root is ".zarn/sdk" in the home directory; the default user (id "") keeps its data in the root itself,
// every other user in "users/<id>" below it:
//
//   <base>/models/{left,right}_hand.urdf      the user's calibrated hand models
//   <base>/params/<serial>.toml               the user's SDK parameters of one device
//   <base>/tactile/<serial>/calibration-data  tactile calibration recordings
//   <base>/tactile/<serial>/model/            the installed contact model (contact.safetensors, contact.npz)
//
// Every function that takes an id or a serial checks it before it builds a path, except the two unchecked
// composers `user_dir` and `user_data_dir`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

// home / ".zarn" / "sdk" (HOME when set and not empty, else the account's home, else ".").
std::filesystem::path sdk_root_dir();
// root / "users": the registry files and one directory per non-default user.
std::filesystem::path users_dir();
// users / "registry.toml".
std::filesystem::path user_registry_path();
// users / id. Unchecked.
std::filesystem::path user_dir(std::string_view user_id);
// The user's base directory: the SDK root for the default user, user_dir(id) otherwise. Unchecked.
std::filesystem::path user_data_dir(std::string_view user_id);

// True for "" and for a plain name: letters, digits, '-', '.', '_'; at most 80 bytes; not "." or ".."; none of
// the registry's own file names.
bool is_valid_user_id(std::string_view user_id);
// Internal "invalid SDK user id for storage: {id}" unless is_valid_user_id.
std::expected<void, SdkError> validate_user_id(std::string_view user_id);
// The same rule for the owner of an imported bundle, as InvalidData.
std::expected<void, SdkError> validate_bundle_owner_id(std::string_view user_id);

// Internal "invalid device serial number '{serial}'; expected a non-empty safe device serial name" unless the
// serial is a plain name (letters, digits, '-', '.', '_'; 1 to 64 bytes; not "." or "..").
std::expected<void, SdkError> validate_device_serial(std::string_view serial);

// <base> / "models".
std::expected<std::filesystem::path, SdkError> user_models_dir(std::string_view user_id);
// <base> / "models" / "left_hand.urdf" or "right_hand.urdf".
std::expected<std::filesystem::path, SdkError> user_hand_model_path(std::string_view user_id, Handedness side);
// <base> / "params" / "<serial>.toml".
std::expected<std::filesystem::path, SdkError> user_params_path(std::string_view user_id, std::string_view serial);
// <base> / "tactile" / serial.
std::expected<std::filesystem::path, SdkError> user_tactile_dir(std::string_view user_id, std::string_view serial);
// user_tactile_dir / "calibration-data".
std::expected<std::filesystem::path, SdkError> tactile_calibration_data_dir(std::string_view user_id,
                                                                            std::string_view serial);

struct TactileModelPaths {
  std::filesystem::path dir;          // user_tactile_dir / "model"
  std::filesystem::path safetensors;  // dir / "contact.safetensors"
  std::filesystem::path npz;          // dir / "contact.npz"
};
std::expected<TactileModelPaths, SdkError> user_tactile_model_paths(std::string_view user_id, std::string_view serial);

// Whether the path is one of the user's two managed hand models: its parent is the user's models directory and
// its name "left_hand.urdf" or "right_hand.urdf". False on any error.
bool is_user_hand_model_path(std::string_view user_id, const std::filesystem::path& path);
// Whether the path is another model in the user's models directory: a name containing "_hand" and ending in
// ".urdf" that is not one of the two managed names. False on any error.
bool is_user_custom_hand_model_path(std::string_view user_id, const std::filesystem::path& path);

// Publishes the user's hand model for the side: written beside the target as ".<name>.<32 hex>.tmp", flushed
// and renamed over it, so a reader sees the old model or the whole new one. Returns the target.
// Internal "failed to create directory {dir}: {err}", "failed to write temporary hand model {tmp}: {err}",
// "failed to publish hand model {tmp} -> {target}: {err}".
std::expected<std::filesystem::path, SdkError> write_user_hand_model(std::string_view user_id, Handedness side,
                                                                     std::string_view content);

// Creates the file's directory and its parents; Internal "failed to create directory {dir}: {error}".
std::expected<void, SdkError> ensure_parent_dir(const std::filesystem::path& file);

}  // namespace zarn::sdk
