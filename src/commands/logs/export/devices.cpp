// The failure entries of one device of the export, in the manifest's order.
#include "commands/logs/export/export.hpp"

namespace zarn::cli::logs {

std::vector<report::ExportFailureEntry> device_failures(const DeviceExportEntry& d) {
  std::vector<report::ExportFailureEntry> out;
  // The device's label is put in front here, because the manifest lists the failures of all
  // devices together. The text is still unredacted: export_support_bundle masks it when it copies
  // the entries.
  const auto add = [&](std::string_view stage, const std::optional<std::string>& error) {
    if (error) out.push_back({.stage = std::string(stage), .path = std::nullopt,
                              .error = "device " + d.label + ": " + *error});
  };
  add("device_connect", d.connect_error);
  add("device_diagnosis", d.diagnosis_error);
  add("flash", d.flash_error);
  add("device_snapshot", d.snapshot_error);
  if (d.snapshot_failed_fields && *d.snapshot_failed_fields > 0) {
    // The path is empty when the snapshot was collected but could not be written; a
    // "device_snapshot" entry then stands beside this one.
    out.push_back({.stage = "device_snapshot_fields", .path = d.snapshot_path,
                   .error = "device " + d.label + ": " + std::to_string(*d.snapshot_failed_fields) +
                            " field(s) failed to collect — see device snapshot failures"});
  }
  // However many checks fail, they make one entry, and a worst status other than fail makes none.
  if (d.checks && zarn::doctor::worst_status_of(*d.checks) == zarn::doctor::CheckStatus::fail) {
    out.push_back({.stage = "device_diagnosis_checks", .path = std::nullopt,
                   .error = "device " + d.label + ": diagnosis has failing checks"});
  }
  return out;
}

bool device_entry_has_failure(const DeviceExportEntry& device) { return !device_failures(device).empty(); }

}  // namespace zarn::cli::logs
