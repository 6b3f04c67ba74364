#include "commands/upgrade/flash.hpp"

namespace zarn::cli::upgrade {

std::optional<std::string> firmware_target_version(const FirmwareSource& source) {
  if (const auto* catalog = std::get_if<report::FirmwareInfo>(&source)) return catalog->version;
  if (const auto* package = std::get_if<FirmwarePackage>(&source)) return package->manifest.version;
  return std::nullopt;
}

report::UpgradeRow failed_upgrade_row(std::string target, std::optional<std::string> firmware_before, Error error) {
  return report::UpgradeRow{.sn = std::move(target),
                            .status = "failed",
                            .firmware_before = std::move(firmware_before),
                            .firmware_expected = std::nullopt,
                            .firmware_after = std::nullopt,
                            .duration_s = std::nullopt,
                            .note = std::nullopt,
                            .error = error.alternate()};
}

report::UpgradeRow skipped_upgrade_row(std::string sn, std::optional<std::string> firmware_before,
                                       std::string reason) {
  return report::UpgradeRow{.sn = std::move(sn),
                            .status = "skipped",
                            .firmware_before = std::move(firmware_before),
                            .firmware_expected = std::nullopt,
                            .firmware_after = std::nullopt,
                            .duration_s = std::nullopt,
                            .note = std::move(reason),
                            .error = std::nullopt};
}

}  // namespace zarn::cli::upgrade
