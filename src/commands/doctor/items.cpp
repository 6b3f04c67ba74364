/*
 * Keeps the table of doctor items and lends the connected device to an item's run. The table is
 * built and checked the first time it is asked for, and lookups hand out pointers into that one
 * copy, so they stay valid until the program exits. For a run, the device is moved from its slot
 * into a lease and goes back when the lease is destroyed. The lease co-owns the slot, so there is
 * a place to return the device to even if the command has dropped its own pointer.
 */
#include "commands/doctor/items.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "device/device_type.hpp"

namespace zarn::cli::doctor {
namespace {

std::vector<DoctorItem> built_in_items() {
  return {
      DoctorItem{.device = std::nullopt,
                 .name = "default",
                 .description = "Environment, discovery, and every read-only device check",
                 .preconditions = {},
                 .layers = {0, 1, 2},
                 .moves_device = false,
                 .needs_operator = false,
                 .unknown_device = false,
                 .single_sn = false,
                 .kind = ItemKind::ReadOnlyCheckup},
      DoctorItem{.device = "zarn_hand_2",
                 .name = "thumb_opposition",
                 .description = "Drive the thumb against each finger",
                 .preconditions = {"Stand the hand upright on a stable surface.",
                                   "Keep enough clearance around the hand for full finger motion.",
                                   "Keep the emergency stop within reach.", "Close other programs using the device."},
                 .layers = {},
                 .moves_device = true,
                 .needs_operator = true,
                 .unknown_device = true,
                 .single_sn = true,
                 .kind = ItemKind::SingleSn},
  };
}

[[noreturn]] void stop(const std::string& fault) {
  std::fprintf(stderr, "%s\n", fault.c_str());
  std::abort();
}

}  // namespace

std::optional<std::string> registry_fault(std::span<const DoctorItem> items) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const DoctorItem& item = items[i];
    if (item.name.empty()) return "item #" + std::to_string(i) + " has an empty name";
    if (!names.insert(item.name).second) return "duplicate item name '" + std::string(item.name) + "'";
    // The two flags must differ. Both true means a moving item without preconditions, both false
    // means preconditions on an item that does not move, and either is a fault.
    if (item.moves_device == item.preconditions.empty()) {
      return "item '" + std::string(item.name) + "' must declare preconditions exactly when it moves the device";
    }
  }
  return std::nullopt;
}

std::span<const DoctorItem> doctor_item_registry() {
  // A function-local static is initialised once even when threads race to it. The returned span
  // views this vector, so it must not change afterwards.
  static const std::vector<DoctorItem> items = [] {
    if (device::device_type_by_name("zarn_hand_2") == nullptr) stop("zarn_hand_2 must be present in the device registry");
    auto built = built_in_items();
    if (auto fault = registry_fault(built)) stop(*fault);
    return built;
  }();
  return items;
}

const DoctorItem* lookup_doctor_item(std::string_view name) {
  for (const auto& item : doctor_item_registry()) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

std::vector<std::string> item_effects(const DoctorItem& item) {
  std::vector<std::string> effects;
  if (item.moves_device) effects.emplace_back("moves_device");
  if (item.needs_operator) effects.emplace_back("needs_operator");
  return effects;
}

std::string item_device_text(const DoctorItem& item) {
  if (item.device) return std::string(*item.device);
  return item.unknown_device ? "unknown" : "all";
}

std::optional<std::uint16_t> item_device_type(const DoctorItem& item) {
  if (!item.device) return std::nullopt;
  const auto* entry = device::device_type_by_name(*item.device);
  // A device name that is set but unknown aborts instead of giving nullopt, which stands for an
  // item without a device.
  if (entry == nullptr) stop("SingleSn items must reference a registered device");
  return entry->code;
}

void DeviceSlot::put(device::DeviceHandle device) {
  std::lock_guard lock(m_);
  device_ = std::move(device);
}

std::expected<device::DeviceHandle, Error> DeviceSlot::take() {
  // The lock is taken inside take_if_present; locking m_ here as well would lock a non-recursive
  // mutex twice on one thread.
  auto device = take_if_present();
  if (!device) return fail("doctor device was already taken");
  return std::move(*device);
}

std::optional<device::DeviceHandle> DeviceSlot::take_if_present() {
  std::lock_guard lock(m_);
  if (!device_) return std::nullopt;
  // The handle is replaced with nullptr, so a second take finds the slot empty until put is
  // called.
  return std::exchange(device_, nullptr);
}

DeviceLease::DeviceLease(std::shared_ptr<DeviceSlot> slot, device::DeviceHandle device)
    : slot_(std::move(slot)), device_(std::move(device)) {
  // device() dereferences the handle without a check, so a null one must end here.
  if (!device_) stop("blocking device lease must contain a device");
}

DeviceLease::~DeviceLease() { slot_->put(std::move(device_)); }

std::expected<std::unique_ptr<DeviceLease>, Error> take_device_lease(const std::shared_ptr<DeviceSlot>& slot) {
  auto device = slot->take();
  if (!device) return std::unexpected(std::move(device.error()));
  return std::make_unique<DeviceLease>(slot, std::move(*device));
}

std::expected<zarn::doctor::ThumbOppositionOutcome, Error> run_item_on_blocking_thread(
    const std::shared_ptr<DeviceSlot>& slot, const RecipeContext& context) {
  // Declared outside the try block so that it outlives the entry call and is destroyed on both
  // return paths.
  auto lease = take_device_lease(slot);
  if (!lease) return std::unexpected(std::move(lease.error()));
  try {
    // An empty entry throws std::bad_function_call here and is reported like a throw from the
    // recipe itself.
    return context.entry((*lease)->device(), context.time_limit, *context.cancel, context.progress);
  } catch (...) {
    // The lease still puts the device back as the stack unwinds.
    return fail("doctor item task panicked");
  }
}

}  // namespace zarn::cli::doctor
