#include "commands/upgrade/flash.hpp"

#include <unistd.h>

#include <array>

namespace zarn::cli::upgrade {

TempImage& TempImage::operator=(TempImage&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempImage::~TempImage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<std::string> firmware_target_version(const FirmwareSource& source) {
  if (source.manifest) return source.manifest->version;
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

std::optional<std::string> device_type_prefix(std::string_view device_type) {
  if (device_type.empty()) return std::nullopt;
  std::size_t end = 0;
  for (int chars = 0; end < device_type.size(); ++end) {
    // A UTF-8 character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(device_type[end]) & 0xC0) != 0x80 && chars++ == 3) break;
  }
  return std::string(device_type.substr(0, end));
}

report::UpgradeRow firmware_error_hint(std::string sn, std::optional<std::string> firmware_before, Error error) {
  report::UpgradeRow row = failed_upgrade_row(std::move(sn), std::move(firmware_before), std::move(error));
  std::string lower = row.error.value_or("");
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 4> kRejections = {"server error", "verification failed", "product",
                                                                  "does not match"};
  for (const std::string_view words : kRejections) {
    if (lower.find(words) == std::string::npos) continue;
    *row.error +=
        "; if this firmware targets a different device type, the device rejects it with a generic error — "
        "confirm the firmware matches the target device type";
    break;
  }
  return row;
}

void set_row_note(report::UpgradeRow& row, std::string note) {
  if (!row.note) row.note = std::move(note);
}

}  // namespace zarn::cli::upgrade
