/*
 * Resolves which devices to export, writes one device's snapshot file, and builds the entry for a
 * device whose dump failed.
 */
#include "commands/logs/device.hpp"

#include "device/select.hpp"
#include "zarn/sdk/log/atomic_write.hpp"
#include "zarn/sdk/support/files.hpp"

namespace zarn::cli::logs {

std::expected<std::vector<TargetArgs>, Error> resolve_export_devices(device::DeviceScanner& scanner,
                                                                     const TargetArgs& target,
                                                                     std::optional<std::string_view> none_found) {
  // Any one of the three selectors skips the scan, so a target that matches no device comes to
  // light only when the caller connects.
  if (target.sn || target.address || target.handedness) return std::vector<TargetArgs>{target};
  auto rows = device::scan_devices(scanner);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Without `none_found`, an empty scan falls through and returns an empty list as a success.
  if (rows->empty() && none_found) return fail(std::string(*none_found));
  std::vector<TargetArgs> out;
  for (const auto& row : *rows) out.push_back(TargetArgs{.sn = row.sn, .address = {}, .handedness = {}});
  return out;
}

std::expected<std::filesystem::path, Error> write_device_snapshot(const std::filesystem::path& dir,
                                                                  const ZarnHand2Snapshot& snapshot,
                                                                  std::string_view sn, std::string_view timestamp) {
  // Only the serial is sanitized; the timestamp goes into the name as given.
  const auto path = dir / (sdk::sanitize_file_name_part(sn) + "_" + std::string(timestamp) + "_device.json");
  // Serializing comes before the write, so a value that cannot be serialized leaves no file
  // behind.
  auto text = serialize_hand2_snapshot(snapshot);
  if (!text) return fail("failed to serialize snapshot " + path.string() + ": " + text.error().alternate());
  if (auto ok = sdk::log::write_file_atomically(path, *text); !ok) {
    return fail("failed to write snapshot " + path.string() + ": " + ok.error());
  }
  return path;
}

report::DumpDevice failed_dump_device(std::string label, std::string error) {
  return {.sn = std::move(label), .status = "failed", .device_type = {}, .snapshot_path = {}, .flash_path = {},
          .failures = 0, .error = std::move(error)};
}

}  // namespace zarn::cli::logs
