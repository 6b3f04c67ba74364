#pragma once
// The device steps `logs dump` and the support bundle share: which devices to work on, the snapshot file, and
// the entry of a device that could not be dumped.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/logs/dump/snapshot.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"
#include "report/logs.hpp"

namespace zarn::cli::logs {

// A given target alone; without one, one scan and a target by serial number for each device found, in scan
// order. An empty scan gives no targets, or fails with `none_found` when the caller passes one.
std::expected<std::vector<TargetArgs>, Error> resolve_export_devices(device::DeviceScanner& scanner,
                                                                     const TargetArgs& target,
                                                                     std::optional<std::string_view> none_found);

// Writes "<sn>_<ts>_device.json" (the serial made safe for a file name) into the directory and returns its path;
// "failed to serialize snapshot {path}: {}" or "failed to write snapshot {path}: {}".
std::expected<std::filesystem::path, Error> write_device_snapshot(const std::filesystem::path& dir,
                                                                  const ZarnHand2Snapshot& snapshot,
                                                                  std::string_view sn, std::string_view timestamp);

// {sn: the label, status "failed", no files, no failures, error: the text}.
report::DumpDevice failed_dump_device(std::string label, std::string error);

}  // namespace zarn::cli::logs
