#pragma once
// The reports of `upgrade`: the release list, the update check, the upgrade result and the rollback result,
// with the catalog entries and manifests as the upgrade service read them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.hpp"
#include "report/json_value.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::report {

// The catalog service's records, read from its responses (and `Manifest` from a package's manifest.json)
// with the schema engine: core::schemas::from_json_value<FirmwareInfo>, from_json_text<Manifest>, ...
// Their keys are declared once, below the structs; the report writer walks the same declarations.

struct ManifestDigest {
  std::string value = {};
  std::string algorithm = {};  // "sha256"

  friend bool operator==(const ManifestDigest&, const ManifestDigest&) = default;
};

// The release description of a catalog entry or a firmware package.
struct Manifest {
  std::string version = {};
  std::string device_type = {};
  ManifestDigest digest = {};
  std::uint64_t size = 0;
  std::string release_date = {};  // date and time; the date ends before the first "T"
  core::json::Value release_notes = {};  // free form; one member per locale, each with "update_description"

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One catalog entry.
struct FirmwareInfo {
  std::string id = {};
  std::string device_type_code = {};
  std::string version = {};
  std::uint64_t file_size = 0;
  std::string sha256 = {};
  Manifest manifest = {};
  std::string download_url = {};

  friend bool operator==(const FirmwareInfo&, const FirmwareInfo&) = default;
};

// What one catalog look-up is about.
struct FirmwareQuery {
  std::string sn = {};
  std::optional<std::string> hw_version = {};  // sent only when known
};

// The envelope of every catalog response: `code` 0 is success.
struct ApiResponse {
  std::int64_t code = 0;
  std::string msg = {};
  core::json::Value data = {};

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

// The answer of the latest-firmware request: the `id` of the latest entry.
struct Latest {
  std::string uuid = {};

  friend bool operator==(const Latest&, const Latest&) = default;
};

// The list response's `data`: its entries in order; the first that does not read ends it.
std::expected<std::vector<FirmwareInfo>, core::json::JsonError> firmware_list_from_json_value(
    const core::json::Value& data);
std::expected<Latest, core::json::JsonError> latest_from_json_value(const core::json::Value& data);
// A response body, strictly: a key given twice anywhere in it is an error.
std::expected<ApiResponse, core::json::JsonError> api_response_from_json_text(std::string_view body);

// The releases offered for one device, newest first.
struct DeviceFirmwares {
  std::string sn = {};
  std::optional<std::string> current_version = {};
  std::optional<std::string> error = {};  // the listing failed for this device
  std::vector<FirmwareInfo> firmwares = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{
        field("sn", &DeviceFirmwares::sn), field("current_version", &DeviceFirmwares::current_version, NullWhenAbsent),
        field("error", &DeviceFirmwares::error, NullWhenAbsent), field("firmwares", &DeviceFirmwares::firmwares)};
  }
};

// Printed by `upgrade --list`.
struct UpgradeListReport {
  std::vector<DeviceFirmwares> devices = {};

  static constexpr auto fields() { return core::FieldList{field("devices", &UpgradeListReport::devices)}; }
};

inline constexpr std::string_view kUpdateAvailable = "update available";

// The check result of one device.
struct CheckRow {
  std::string sn = {};
  std::optional<std::string> device_type = {};
  std::optional<std::string> current_version = {};
  std::optional<std::string> latest_version = {};
  std::string status = {};  // kUpdateAvailable marks a device with a newer release
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &CheckRow::sn),
                           field("device_type", &CheckRow::device_type, NullWhenAbsent),
                           field("current_version", &CheckRow::current_version, NullWhenAbsent),
                           field("latest_version", &CheckRow::latest_version, NullWhenAbsent),
                           field("status", &CheckRow::status),
                           field("error", &CheckRow::error, NullWhenAbsent)};
  }
};

// Printed by `upgrade --check`.
struct UpgradeCheckReport {
  std::vector<CheckRow> devices = {};

  static constexpr auto fields() { return core::FieldList{field("devices", &UpgradeCheckReport::devices)}; }
};

// The outcome for one device.
struct UpgradeRow {
  std::string sn = {};
  std::string status = {};  // the summary counts "ok", "skipped" and "failed"
  std::optional<std::string> firmware_before = {};
  std::optional<std::string> firmware_expected = {};  // the version installed
  std::optional<std::string> firmware_after = {};  // the version read back
  std::optional<std::uint64_t> duration_s = {};  // whole seconds
  std::optional<std::string> note = {};
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &UpgradeRow::sn),
                           field("status", &UpgradeRow::status),
                           field("firmware_before", &UpgradeRow::firmware_before, NullWhenAbsent),
                           field("firmware_expected", &UpgradeRow::firmware_expected, NullWhenAbsent),
                           field("firmware_after", &UpgradeRow::firmware_after, NullWhenAbsent),
                           field("duration_s", &UpgradeRow::duration_s, NullWhenAbsent),
                           field("note", &UpgradeRow::note, NullWhenAbsent),
                           field("error", &UpgradeRow::error, NullWhenAbsent)};
  }
};

// Printed by an upgrade.
struct UpgradeReport {
  std::vector<UpgradeRow> devices = {};

  static constexpr auto fields() { return core::FieldList{field("devices", &UpgradeReport::devices)}; }
};

// Printed by `upgrade rollback`.
struct RollbackReport {
  std::string sn = {};
  std::string status = {};
  std::optional<std::string> firmware_before = {};
  std::optional<std::string> firmware_after = {};
  std::optional<std::uint64_t> duration_s = {};
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("sn", &RollbackReport::sn),
                           field("status", &RollbackReport::status),
                           field("firmware_before", &RollbackReport::firmware_before, NullWhenAbsent),
                           field("firmware_after", &RollbackReport::firmware_after, NullWhenAbsent),
                           field("duration_s", &RollbackReport::duration_s, NullWhenAbsent),
                           field("error", &RollbackReport::error, NullWhenAbsent)};
  }
};

// The one-line summary of a release: the first line of release_notes["en-US"]["update_description"] that,
// trimmed, is not empty and does not begin with "**", without its leading "-" and "*"; none for another shape.
std::optional<std::string> release_summary_line(const Manifest& manifest);
std::optional<std::string> release_summary_line(const core::json::Value& release_notes);
// The "Released" text of a catalog firmware: its release date up to the first "T".
std::string release_date_text(const FirmwareInfo& firmware);

std::string human_text(const UpgradeListReport& report);
std::string human_text(const UpgradeCheckReport& report);
std::string human_text(const UpgradeReport& report);
std::string human_text(const RollbackReport& report);

}  // namespace zarn::cli::report

// schemas::field is named in full: argument-dependent lookup finds the report records' own field() too.
namespace zarn::core::schemas {

template <>
struct Schema<cli::report::ManifestDigest> {
  using T = cli::report::ManifestDigest;
  static constexpr TypeInfo info{.name = "ManifestDigest", .module = "manifest_digest"};
  static constexpr auto fields = FieldList{
      schemas::field("value", &T::value),
      schemas::field("algorithm", &T::algorithm),
  };
};

// `version` and `digest` are required; the others take their defaults when absent.
template <>
struct Schema<cli::report::Manifest> {
  using T = cli::report::Manifest;
  static constexpr TypeInfo info{.name = "Manifest", .module = "manifest"};
  static constexpr auto fields = FieldList{
      schemas::field("version", &T::version),
      schemas::field("device_type", &T::device_type, {.has_default = true}),
      schemas::field("digest", &T::digest),
      schemas::field("size", &T::size, {.has_default = true}),
      schemas::field("release_date", &T::release_date, {.has_default = true}),
      schemas::field("release_notes", &T::release_notes, {.has_default = true}),
  };
};

template <>
struct Schema<cli::report::FirmwareInfo> {
  using T = cli::report::FirmwareInfo;
  static constexpr TypeInfo info{.name = "FirmwareInfo", .module = "firmware_info"};
  static constexpr auto fields = FieldList{
      schemas::field("id", &T::id),
      schemas::field("device_type_code", &T::device_type_code),
      schemas::field("version", &T::version),
      schemas::field("file_size", &T::file_size),
      schemas::field("sha256", &T::sha256),
      schemas::field("manifest", &T::manifest),
      schemas::field("download_url", &T::download_url),
  };
};

// `code` is required; `msg` and `data` take their defaults (empty, null) when absent.
template <>
struct Schema<cli::report::ApiResponse> {
  using T = cli::report::ApiResponse;
  static constexpr TypeInfo info{.name = "ApiResponse", .module = "api_response"};
  static constexpr auto fields = FieldList{
      schemas::field("code", &T::code),
      schemas::field("msg", &T::msg, {.has_default = true}),
      schemas::field("data", &T::data, {.has_default = true}),
  };
};

template <>
struct Schema<cli::report::Latest> {
  using T = cli::report::Latest;
  static constexpr TypeInfo info{.name = "Latest", .module = "latest"};
  static constexpr auto fields = FieldList{schemas::field("uuid", &T::uuid)};
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::cli::report::ManifestDigest)
ZARN_SCHEMA_EXTERN(zarn::cli::report::Manifest)
ZARN_SCHEMA_EXTERN(zarn::cli::report::FirmwareInfo)
ZARN_SCHEMA_EXTERN(zarn::cli::report::Latest)
ZARN_SCHEMA_EXTERN(zarn::cli::report::ApiResponse)
