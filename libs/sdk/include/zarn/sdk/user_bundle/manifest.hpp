#pragma once
// The user data bundle: a zip archive that carries one SDK user's calibration data between machines. Its entry
// "manifest.json" describes the owner and every component with its state and SHA-256 digest; the records below are
// that file, declared once (JSON names in camelCase, fields in written order, absent optionals left out). The rest
// of this header holds the path, digest and bag rules that export, extraction and import share.
//
//   manifest.json                                        always, first
//   user/hand-models/{left,right}_hand.urdf              the user's hand models that exist
//   devices/<serial>/tactile/contact.{safetensors,npz,json}
//   devices/<serial>/tactile-runs/<run>/<bag file name>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

inline constexpr std::string_view kBundleKind = "zarn_user_data";
inline constexpr std::uint32_t kBundleManifestVersion = 3;
inline constexpr std::string_view kBundleManifestEntry = "manifest.json";
inline constexpr std::uint16_t kBundleTactileRows = 24;
inline constexpr std::uint16_t kBundleTactileCols = 31;
inline constexpr std::uint32_t kBundleTactilePixels = 744;
// What an import extracts at most: per entry and in total, counted on the inflated bytes, and how many entries.
inline constexpr std::uint64_t kBundleEntryLimit = 67'108'864;
inline constexpr std::uint64_t kBundleTotalLimit = 2'147'483'648;
inline constexpr std::uint64_t kBundleMaxEntries = 10'000;

enum class ComponentState : std::uint8_t { Present, Missing, Skipped };

enum class ComponentReason : std::uint8_t {
  ParamMissing,
  FileMissing,
  NotSdkManaged,
  IncompletePair,
  NoCompleteRun,
  InvalidBagContract,
  LegacyIkIgnored,
  DefaultUserIkDisabled,
};

std::string_view to_string(ComponentState state);
std::string_view to_string(ComponentReason reason);

struct OwnerMeta {
  std::string sdk_user_id = {};  // "" for the default user
  std::string display_name = {};
  bool is_default = false;
};

struct HandModelFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason = {};
  std::optional<std::string> path = {};    // the zip entry, written for a missing file too
  std::optional<std::string> sha256 = {};  // present files only
};

struct UserHandModelsMeta {
  HandModelFileMeta left = {};
  HandModelFileMeta right = {};
};

struct UserMeta {
  UserHandModelsMeta hand_models = {};
};

struct ComponentFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason = {};
  std::optional<std::string> filename = {};
  std::optional<std::string> sha256 = {};
};

// Legacy per-device inverse-kinematics profiles: only in bundles below version 3, never written.
struct IkMeta {
  std::optional<std::string> active_profile = {};
  bool custom_override_ignored = false;
  // A JSON object of profile name -> ComponentFileMeta; read_bundle_manifest checks every member.
  core::json::Value profiles = core::json::Object{};
};

struct ModelMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason = {};
  std::optional<std::string> safetensors_sha256 = {};
  std::optional<std::string> npz_sha256 = {};
  std::optional<std::string> json_sha256 = {};
};

struct TactileParamsMeta {
  std::optional<double> sensitivity = {};  // written as null when not finite, which reads back as absent
};

struct RunMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason = {};
  std::string name = {};  // the run directory's name
  std::optional<std::string> source_user_id = {};
};

struct TactileMeta {
  std::array<std::uint16_t, 2> shape = {kBundleTactileRows, kBundleTactileCols};
  std::uint32_t pixels = kBundleTactilePixels;
  ModelMeta model = {};
  TactileParamsMeta params = {};
  std::vector<RunMeta> runs = {};
};

struct BagMeta {
  std::string path = {};  // the bag's zip entry
  std::string sha256 = {};
  std::uint32_t frames = 0;
};

struct DeviceManifest {
  std::string device_sn = {};
  std::optional<IkMeta> ik = {};
  TactileMeta tactile = {};
  std::vector<BagMeta> bags = {};  // every bag of every run of the device
};

struct BundleManifest {
  std::string kind = std::string(kBundleKind);
  std::uint32_t manifest_version = kBundleManifestVersion;
  std::string created_at = {};
  OwnerMeta owner = {};
  std::optional<UserMeta> user = {};
  std::vector<DeviceManifest> devices = {};
};

// One outcome line of an export, an inspection or an import.
struct BundleComponentStatus {
  std::string component;              // "hand_model.left", "tactile.model", ...
  std::optional<std::string> device;  // none for the user's hand models
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> path;

  friend bool operator==(const BundleComponentStatus&, const BundleComponentStatus&) = default;
};

// ---- The manifest file ----

// Pretty JSON (two spaces), no trailing newline.
std::string bundle_manifest_text(const BundleManifest& manifest);
// Unknown fields are ignored; a missing required field, a key given twice anywhere, nesting past 127 levels, a
// wrong type, an out-of-range number or an unknown state or reason fail with the reader's message.
std::expected<BundleManifest, std::string> read_bundle_manifest(std::string_view text);
// The legacy profiles of an IkMeta in ascending name order.
std::expected<std::vector<std::pair<std::string, ComponentFileMeta>>, std::string> ik_profiles(const IkMeta& ik);

// ---- Paths ----

// InvalidData "unsafe path segment: {text}" unless the text is one plain path component: not empty, not "." or
// "..", without '/', '\' and the control characters U+0000-U+001F and U+007F-U+009F.
std::expected<void, SdkError> check_path_segment(std::string_view text);
// The name's plain components joined by '/', "." components dropped; InvalidData "unsafe zip entry: {name}" for a
// root, a drive or UNC prefix, a backslash or a ".." component. An empty result names nothing.
std::expected<std::string, SdkError> sanitize_zip_entry(std::string_view name);
// "devices/<serial>/<inner>".
std::string device_entry_name(std::string_view serial, std::string_view inner);
// "user/hand-models/left_hand.urdf" or ".../right_hand.urdf".
std::string user_hand_model_entry(Handedness side);
// "hand_model.left" or "hand_model.right".
std::string hand_model_component_name(Handedness side);
// The hand model record of that side.
inline const HandModelFileMeta& hand_model_meta(const UserMeta& user, Handedness side) {
  return side == Handedness::Left ? user.hand_models.left : user.hand_models.right;
}

// ---- Digests and bags ----

// SHA-256 of the whole file (streamed; a link is not followed) as 64 lowercase hex digits; Internal
// "failed to read {path}: {error}".
std::expected<std::string, SdkError> file_sha256_hex(const std::filesystem::path& path);
std::string bytes_sha256_hex(std::span<const std::uint8_t> bytes);

// The declared frame count of a tactile bag that holds a 24 x 31 grid, 20 joint positions and 744 pressure values
// per frame; otherwise the first failed test's text, in this order: "bag decode failed: {err}",
// "bag schema {found} != {expected}", "bag tactile dims {r}x{c} != expected 24x31", "bag t len {n} != frames {f}",
// "bag qpos len {n} != frames*20 = {p}", "bag pressure len {n} != frames*744 = {p}".
std::expected<std::uint32_t, std::string> count_bag_frames(std::span<const std::uint8_t> content);

}  // namespace zarn::sdk

// ---- Declarations of the records ----

#define ZARN_BUNDLE_STATE_FIELDS(T) field("state", &T::state), field("reason", &T::reason)

template <>
struct zarn::core::schemas::Schema<zarn::sdk::ComponentState> {
  static constexpr TypeInfo info{.name = "ComponentState", .module = "user_bundle"};
  static constexpr std::array variants = {Variant{"present"}, Variant{"missing"}, Variant{"skipped"}};
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::ComponentReason> {
  static constexpr TypeInfo info{.name = "ComponentReason", .module = "user_bundle"};
  static constexpr std::array variants = {
      Variant{"param_missing"},   Variant{"file_missing"},         Variant{"not_sdk_managed"},
      Variant{"incomplete_pair"}, Variant{"no_complete_run"},      Variant{"invalid_bag_contract"},
      Variant{"legacy_ik_ignored"}, Variant{"default_user_ik_disabled"},
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::OwnerMeta> {
  using T = zarn::sdk::OwnerMeta;
  static constexpr TypeInfo info{.name = "OwnerMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("sdkUserId", &T::sdk_user_id),
      field("displayName", &T::display_name),
      field("isDefault", &T::is_default),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::HandModelFileMeta> {
  using T = zarn::sdk::HandModelFileMeta;
  static constexpr TypeInfo info{.name = "HandModelFileMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      ZARN_BUNDLE_STATE_FIELDS(T),
      field("path", &T::path),
      field("sha256", &T::sha256),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::UserHandModelsMeta> {
  using T = zarn::sdk::UserHandModelsMeta;
  static constexpr TypeInfo info{.name = "UserHandModelsMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{field("left", &T::left), field("right", &T::right)};
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::UserMeta> {
  using T = zarn::sdk::UserMeta;
  static constexpr TypeInfo info{.name = "UserMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{field("handModels", &T::hand_models)};
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::ComponentFileMeta> {
  using T = zarn::sdk::ComponentFileMeta;
  static constexpr TypeInfo info{.name = "ComponentFileMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      ZARN_BUNDLE_STATE_FIELDS(T),
      field("filename", &T::filename),
      field("sha256", &T::sha256),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::IkMeta> {
  using T = zarn::sdk::IkMeta;
  static constexpr TypeInfo info{.name = "IkMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("activeProfile", &T::active_profile),
      field("customOverrideIgnored", &T::custom_override_ignored),
      field("profiles", &T::profiles),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::ModelMeta> {
  using T = zarn::sdk::ModelMeta;
  static constexpr TypeInfo info{.name = "ModelMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      ZARN_BUNDLE_STATE_FIELDS(T),
      field("safetensorsSha256", &T::safetensors_sha256),
      field("npzSha256", &T::npz_sha256),
      field("jsonSha256", &T::json_sha256),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::TactileParamsMeta> {
  using T = zarn::sdk::TactileParamsMeta;
  static constexpr TypeInfo info{.name = "TactileParamsMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{field("sensitivity", &T::sensitivity)};
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::RunMeta> {
  using T = zarn::sdk::RunMeta;
  static constexpr TypeInfo info{.name = "RunMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      ZARN_BUNDLE_STATE_FIELDS(T),
      field("name", &T::name),
      field("sourceUserId", &T::source_user_id),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::TactileMeta> {
  using T = zarn::sdk::TactileMeta;
  static constexpr TypeInfo info{.name = "TactileMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("shape", &T::shape),   field("pixels", &T::pixels), field("model", &T::model),
      field("params", &T::params), field("runs", &T::runs),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::BagMeta> {
  using T = zarn::sdk::BagMeta;
  static constexpr TypeInfo info{.name = "BagMeta", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("path", &T::path),
      field("sha256", &T::sha256),
      field("frames", &T::frames),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::DeviceManifest> {
  using T = zarn::sdk::DeviceManifest;
  static constexpr TypeInfo info{.name = "DeviceManifest", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("deviceSn", &T::device_sn),
      field("ik", &T::ik),
      field("tactile", &T::tactile),
      field("bags", &T::bags),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::BundleManifest> {
  using T = zarn::sdk::BundleManifest;
  static constexpr TypeInfo info{.name = "BundleManifest", .module = "user_bundle"};
  static constexpr bool omit_absent = true;
  static constexpr auto fields = FieldList{
      field("kind", &T::kind),   field("manifestVersion", &T::manifest_version),
      field("createdAt", &T::created_at), field("owner", &T::owner),
      field("user", &T::user),   field("devices", &T::devices),
  };
};

#undef ZARN_BUNDLE_STATE_FIELDS

ZARN_SCHEMA_EXTERN(zarn::sdk::BundleManifest)
