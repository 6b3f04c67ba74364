#pragma once
// The doctor's built-in items, and how an active item borrows the connected device: the command puts the device
// into a slot, the item's worker takes it out as a lease for its run and puts it back when it ends, so that the
// command can close the session afterwards whatever the worker did.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/manager.hpp"
#include "error/error.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item_outcome.hpp"

namespace zarn::cli::doctor {

enum class ItemKind : std::uint8_t { ReadOnlyCheckup = 0, SingleSn = 1 };

struct DoctorItem {
  std::optional<std::string_view> device = {};  // a name of the device-type table; none: any device
  std::string_view name = {};
  std::string_view description = {};
  std::vector<std::string_view> preconditions = {};
  std::vector<std::uint8_t> layers = {};  // 0 env, 1 access, 2 device
  bool moves_device = false;
  bool needs_operator = false;
  bool unknown_device = false;  // the device column reads "unknown" rather than "all" without a device
  bool single_sn = false;       // the item addresses exactly one device by its serial number
  ItemKind kind = ItemKind::ReadOnlyCheckup;
};

// The first broken rule of a registry, in the order they are checked ("item #1 has an empty name", "duplicate item
// name 'x'", "item 'x' must declare preconditions exactly when it moves the device"); none when it is sound.
std::optional<std::string> registry_fault(std::span<const DoctorItem> items);
// The built-in items, checked once on first use; a broken table stops the program with its fault.
std::span<const DoctorItem> doctor_item_registry();
// The item of exactly this name.
const DoctorItem* lookup_doctor_item(std::string_view name);

// "moves_device" and "needs_operator", for the flags set, in that order.
std::vector<std::string> item_effects(const DoctorItem& item);
// The device column: the item's device, else "unknown" or "all".
std::string item_device_text(const DoctorItem& item);
// The device type code an item needs; an item without a device has none.
std::optional<std::uint16_t> item_device_type(const DoctorItem& item);

// ---- the device slot ----

// Shared by the command and the item's worker; its lock is held only while the device moves in or out.
class DeviceSlot {
 public:
  void put(device::DeviceHandle device);
  // The device, or "doctor device was already taken".
  std::expected<device::DeviceHandle, Error> take();
  // The device when it is there (the command's take after the worker has ended).
  std::optional<device::DeviceHandle> take_if_present();

 private:
  std::mutex m_;
  device::DeviceHandle device_;
};

// The device out of its slot for one run; it goes back into the slot when the lease ends.
class DeviceLease {
 public:
  DeviceLease(std::shared_ptr<DeviceSlot> slot, device::DeviceHandle device);
  ~DeviceLease();
  DeviceLease(const DeviceLease&) = delete;
  DeviceLease& operator=(const DeviceLease&) = delete;
  const device::ConnectedDevice& device() const { return *device_; }

 private:
  std::shared_ptr<DeviceSlot> slot_;
  device::DeviceHandle device_;
};

std::expected<std::unique_ptr<DeviceLease>, Error> take_device_lease(const std::shared_ptr<DeviceSlot>& slot);

// Set once by the Ctrl+C watcher, read by the recipe between its steps and by the command after it.
using CancelFlag = std::atomic<bool>;

// Told what the item is doing whenever that changes, from the item's worker (the command shows it on a terminal).
using ItemProgress = std::function<void(const std::string&)>;

// An active item's body: the leased device, the time limit, the cancel flag and where its progress goes.
using ItemEntry = std::function<std::expected<zarn::doctor::ThumbOppositionOutcome, Error>(
    const device::ConnectedDevice& device, std::chrono::seconds time_limit, const CancelFlag& cancel,
    const ItemProgress& progress)>;

struct RecipeContext {
  ItemEntry entry = {};
  std::chrono::seconds time_limit{120};
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>(false);
  ItemProgress progress = [](const std::string&) {};
};

// The recipe did not finish within its time limit.
struct RecipeDeadline {};
inline std::string_view to_string(RecipeDeadline) { return "diagnostic item timed out"; }

// On a blocking worker thread: takes the lease, runs the entry, puts the device back on every exit. An entry that
// ends by throwing gives "doctor item task panicked".
std::expected<zarn::doctor::ThumbOppositionOutcome, Error> run_item_on_blocking_thread(
    const std::shared_ptr<DeviceSlot>& slot, const RecipeContext& context);

}  // namespace zarn::cli::doctor
