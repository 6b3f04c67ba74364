#pragma once
// `zarn logs export`: the support bundle. Everything support needs about this host and its devices gathered in a
// private staging directory, described by manifest.json and packed into one zip; a step that fails for one
// device or one recording is recorded and the export goes on, a failure of the bundle's own machinery ends it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/doctor/default_item.hpp"
#include "commands/logs/dump/collect.hpp"
#include "error/error.hpp"
#include "report/bundle.hpp"
#include "zarn/doctor/collector/facts.hpp"

namespace zarn::cli::logs {

using ExportArgs = cli::logs::ExportArgs;

// What tests replace: where the host snapshot comes from, the archive size the size check sees, and the
// options of the diagnosis and of the hand snapshots.
struct ExportSeams {
  std::function<zarn::doctor::HostSnapshot()> host_snapshot = {};  // none: the redacted snapshot of this host
  std::function<std::uint64_t(std::uint64_t written)> checked_size = {};
  doctor::DefaultItemOptions diagnosis = {};
  SnapshotOptions snapshot = {};
};

CommandResult export_support_bundle(CommandEnv& env, const ExportArgs& args, const ExportSeams& seams = {});

// Beyond this the bundle draws a warning (and is kept).
inline constexpr std::uint64_t kBundleSizeWarning = 314'572'800;

// The first six characters of the host's machine id; "unknown" without one.
std::string bundle_env_id(const zarn::doctor::HostSnapshot& snapshot);

struct BundlePath {
  std::filesystem::path path;
  bool default_name = false;  // the name is ours, not the caller's: a clash gets "-2", "-3", ...
};
// Without `output` the working directory and the name; inside `output` when it ends with "/" or "\" or names a
// directory; else `output` itself.
std::expected<BundlePath, Error> resolve_bundle_output_path(const std::optional<std::filesystem::path>& output,
                                                            std::string_view name);
// Creates the bundle's file exclusively: a default name already taken becomes "<stem>-2.zip", "<stem>-3.zip", ...;
// a path the caller named is replaced. Returns the path claimed.
std::expected<std::filesystem::path, Error> claim_bundle_path(const BundlePath& bundle);

// What happened to one device of the export.
struct DeviceExportEntry {
  std::string label;
  std::optional<std::string> sn;
  std::optional<std::uint16_t> device_type;
  std::optional<std::string> connect_error;
  std::optional<std::vector<zarn::doctor::DiagnosisCheck>> checks;
  std::optional<std::string> diagnosis_error;
  std::optional<std::size_t> snapshot_failed_fields;  // the snapshot was collected
  std::optional<std::string> snapshot_device_type;
  std::optional<std::string> snapshot_path;  // relative to the bundle root
  std::optional<std::string> snapshot_error;
  std::optional<std::string> flash_path;  // relative to the bundle root
  std::optional<std::string> flash_error;
};

// The device's failure entries for the manifest, in their order (connect, diagnosis, flash, snapshot, failed
// snapshot fields, failing checks).
std::vector<report::ExportFailureEntry> device_failures(const DeviceExportEntry& device);
bool device_entry_has_failure(const DeviceExportEntry& device);

}  // namespace zarn::cli::logs
