#pragma once
// The reports of `upgrade`: the release list, the update check, the upgrade result and the rollback result,
// with the catalog entries and manifests as the upgrade service read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/fields.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report {

struct ManifestDigest {
  std::string value = {};
  std::string algorithm = {};  // "sha256"

  static constexpr auto fields() {
    return std::tuple{field("value", &ManifestDigest::value), field("algorithm", &ManifestDigest::algorithm)};
  }
};

// The release description of a catalog entry or a firmware package.
struct Manifest {
  std::string version = {};
  std::string device_type = {};
  ManifestDigest digest = {};
  std::uint64_t size = 0;
  std::string release_date = {};  // date and time; the date ends before the first "T"
  JsonValue release_notes = {};  // one member per locale, each with "update_description"

  static constexpr auto fields() {
    return std::tuple{field("version", &Manifest::version),         field("device_type", &Manifest::device_type),
                      field("digest", &Manifest::digest),           field("size", &Manifest::size),
                      field("release_date", &Manifest::release_date),
                      field("release_notes", &Manifest::release_notes)};
  }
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

  static constexpr auto fields() {
    return std::tuple{field("id", &FirmwareInfo::id),
                      field("device_type_code", &FirmwareInfo::device_type_code),
                      field("version", &FirmwareInfo::version),
                      field("file_size", &FirmwareInfo::file_size),
                      field("sha256", &FirmwareInfo::sha256),
                      field("manifest", &FirmwareInfo::manifest),
                      field("download_url", &FirmwareInfo::download_url)};
  }
};

// The releases offered for one device, newest first.
struct DeviceFirmwares {
  std::string sn = {};
  std::optional<std::string> current_version = {};
  std::optional<std::string> error = {};  // the listing failed for this device
  std::vector<FirmwareInfo> firmwares = {};

  static constexpr auto fields() {
    using enum Rule;
    return std::tuple{field("sn", &DeviceFirmwares::sn),
                      field("current_version", &DeviceFirmwares::current_version, NullWhenAbsent),
                      field("error", &DeviceFirmwares::error, NullWhenAbsent),
                      field("firmwares", &DeviceFirmwares::firmwares)};
  }
};

// Printed by `upgrade --list`.
struct UpgradeListReport {
  std::vector<DeviceFirmwares> devices = {};

  static constexpr auto fields() { return std::tuple{field("devices", &UpgradeListReport::devices)}; }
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
    return std::tuple{field("sn", &CheckRow::sn),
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

  static constexpr auto fields() { return std::tuple{field("devices", &UpgradeCheckReport::devices)}; }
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
    return std::tuple{field("sn", &UpgradeRow::sn),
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

  static constexpr auto fields() { return std::tuple{field("devices", &UpgradeReport::devices)}; }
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
    return std::tuple{field("sn", &RollbackReport::sn),
                      field("status", &RollbackReport::status),
                      field("firmware_before", &RollbackReport::firmware_before, NullWhenAbsent),
                      field("firmware_after", &RollbackReport::firmware_after, NullWhenAbsent),
                      field("duration_s", &RollbackReport::duration_s, NullWhenAbsent),
                      field("error", &RollbackReport::error, NullWhenAbsent)};
  }
};

// The "Released" text of a catalog firmware: its release date up to the first "T".
std::string release_date_text(const FirmwareInfo& firmware);
// Two firmware versions name the same release: equal as semantic versions when both parse, otherwise equal
// as text once leading "v" characters are removed.
bool same_version(std::string_view a, std::string_view b);

std::string human_text(const UpgradeListReport& report);
std::string human_text(const UpgradeCheckReport& report);
std::string human_text(const UpgradeReport& report);
std::string human_text(const RollbackReport& report);

}  // namespace zarn::cli::report
