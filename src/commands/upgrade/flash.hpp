#pragma once
// Pieces of the firmware flash flow: the firmware a flash sends, the rows of devices that were not flashed or
// failed, and the two device slots that the flash step empties.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// A package that passed every check: its image and its manifest.
struct FirmwarePackage {
  std::string image;
  report::Manifest manifest;
};

// A file that exists as long as its owner: unlinked when the owner goes away; a move leaves the moved-from
// owner with nothing.
class TempImage {
 public:
  explicit TempImage(std::filesystem::path path) : path_(std::move(path)) {}
  TempImage(TempImage&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempImage& operator=(TempImage&& o) noexcept;
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage();

  const std::filesystem::path& path() const { return path_; }
  // Gives the file up (it was moved elsewhere or is to stay); its path.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// The image a `--file` flash sends: a package's image extracted to a temporary file it owns (keep the source
// alive until the device has read `bin_path`), or a bare image used where it lies, with no manifest.
struct FirmwareSource {
  std::string bin_path;
  std::optional<report::Manifest> manifest;
  std::optional<TempImage> temp_image;
};

// The version the source installs; none for a bare image.
std::optional<std::string> firmware_target_version(const FirmwareSource& source);

// "failed", with the error's message and causes joined by ": "; `target` is the serial number or target label.
report::UpgradeRow failed_upgrade_row(std::string target, std::optional<std::string> firmware_before, Error error);
// "skipped", with the reason as note.
report::UpgradeRow skipped_upgrade_row(std::string sn, std::optional<std::string> firmware_before,
                                       std::string reason);

// The first three characters (not bytes) of a device type, the whole text when shorter; none when empty.
std::optional<std::string> device_type_prefix(std::string_view device_type);

// A failed row for a flash that went wrong; when the error reads like the device refusing an image meant for
// another device type, its text says so.
report::UpgradeRow firmware_error_hint(std::string sn, std::optional<std::string> firmware_before, Error error);

// Sets the row's note unless it already has one.
void set_row_note(report::UpgradeRow& row, std::string note);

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
