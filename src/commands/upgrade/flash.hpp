#pragma once
// Pieces of the firmware flash flow: the rows of devices that were not flashed, the version a firmware source
// installs, and the two device slots that the flash step empties.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// The firmware a flash installs: a catalog entry, a package with its manifest, or a raw image (no version).
struct FirmwarePackage {
  std::string path;
  report::Manifest manifest;
};
struct RawImage {
  std::string path;
};
using FirmwareSource = std::variant<report::FirmwareInfo, FirmwarePackage, RawImage>;

// The version the source installs; none for a raw image.
std::optional<std::string> firmware_target_version(const FirmwareSource& source);

// "failed", with the error's message and causes joined by ": "; `target` is the serial number or target label.
report::UpgradeRow failed_upgrade_row(std::string target, std::optional<std::string> firmware_before, Error error);
// "skipped", with the reason as note.
report::UpgradeRow skipped_upgrade_row(std::string sn, std::optional<std::string> firmware_before,
                                       std::string reason);

// A slot filled once and emptied once. Taking it twice is a bug in the flow: the program stops with
// "<name> already taken".
template <class T>
class FlashSlot {
 public:
  FlashSlot(std::string_view name, T value) : name_(name), value_(std::move(value)) {}

  T take() {
    if (!value_) {
      std::fprintf(stderr, "%.*s already taken\n", static_cast<int>(name_.size()), name_.data());
      std::abort();
    }
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::string_view name_;
  std::optional<T> value_;
};

// The device that waits for flashing, and the device with the facts gathered about it.
template <class T>
FlashSlot<T> pending_device_slot(T device) {
  return FlashSlot<T>("pending device", std::move(device));
}
template <class T>
FlashSlot<T> gathered_device_slot(T gathered) {
  return FlashSlot<T>("gathered device", std::move(gathered));
}
template <class T>
T take_pending_device(FlashSlot<T>& slot) {
  return slot.take();
}
template <class T>
T take_gathered_device(FlashSlot<T>& slot) {
  return slot.take();
}

}  // namespace zarn::cli::upgrade
