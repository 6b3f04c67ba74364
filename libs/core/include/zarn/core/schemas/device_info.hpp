/*
 * Describes device identity, counters, logs and health codes as plain value structs, each paired
 * with a Schema specialization that holds its names, its id if it has one, and a list tying text
 * keys to members. Generic payload code can work from that list, so a struct and its field list
 * have to change together. Types with an id can be a payload by themselves; those without one
 * appear here as list elements of another type. Nothing here checks a value or relates one field
 * to another: scalars start at zero or false, lists start empty, and any value that fits the
 * member type is held.
 */
#pragma once
// What a device says about itself and its health: hardware version, production record, counters,
// raw log records, the error-status words, the error log and the health-management (HMS) frames.
// Health codes are those of health_codes.hpp; each travels with the id of its reporting component.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// Only equality is defined, so "newer than" has to be worked out by comparing major, then minor,
// then patch as numbers. For example 1.10.0 is newer than 1.9.9 because 10 > 9 settles it at
// minor; comparing the versions as text would give the opposite answer. Each part holds 0 to 255.
struct HwVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  friend bool operator==(const HwVersion&, const HwVersion&) = default;
};

template <>
struct Schema<HwVersion> {
  static constexpr TypeInfo info{.name = "HwVersion", .module = "hw_version", .id = 0x011B};
  // Each entry pairs a text key with a pointer to member. The key is a separate string, so
  // renaming the C++ member leaves the key as it was, and a member added to the struct but not to
  // this list stays unknown to code that walks the list, although operator== does compare it.
  static constexpr auto fields = FieldList{
      field("major", &HwVersion::major),
      field("minor", &HwVersion::minor),
      field("patch", &HwVersion::patch),
  };
};

// The production date is three separate numbers that nothing checks together. A
// default-constructed record has month 0 and day 0, which is no calendar date, so a reader should
// test for that before building a date from them.
struct ProductionInfo {
  std::uint16_t vendor_id = 0;
  std::string product_id;
  std::uint16_t production_year = 0;
  std::uint8_t production_month = 0;
  std::uint8_t production_day = 0;
  std::uint16_t production_site = 0;
  std::uint32_t production_sn = 0;

  friend bool operator==(const ProductionInfo&, const ProductionInfo&) = default;
};

template <>
struct Schema<ProductionInfo> {
  using T = ProductionInfo;
  static constexpr TypeInfo info{.name = "ProductionInfo", .module = "production_info", .id = 0x0225};
  // The keys follow the declaration order of the struct. Keep the two in step when inserting a
  // field, since descriptor.hpp promises record fields in declaration order.
  static constexpr auto fields = FieldList{
      field("vendor_id", &T::vendor_id),
      field("product_id", &T::product_id),
      field("production_year", &T::production_year),
      field("production_month", &T::production_month),
      field("production_day", &T::production_day),
      field("production_site", &T::production_site),
      field("production_sn", &T::production_sn),
  };
};

// A count of 0 goes with a `last_ts_us` of 0 in the default value, so check the count before
// treating the timestamp as a real moment.
struct FactoryEntryInfo {
  std::uint32_t count = 0;
  std::uint64_t last_ts_us = 0;

  friend bool operator==(const FactoryEntryInfo&, const FactoryEntryInfo&) = default;
};

template <>
struct Schema<FactoryEntryInfo> {
  static constexpr TypeInfo info{.name = "FactoryEntryInfo", .module = "factory_entry_info", .id = 0x014D};
  static constexpr auto fields = FieldList{
      field("count", &FactoryEntryInfo::count),
      field("last_ts_us", &FactoryEntryInfo::last_ts_us),
  };
};

// Firmware-upgrade counters of one node on one bus.
struct NodeUpgradeCount {
  std::uint8_t bus_id = 0;
  std::uint8_t node_id = 0;
  std::uint16_t ok = 0;
  // Both counters are 16 bits wide and end at 65535. Add them in a wider type when totalling over
  // nodes.
  std::uint16_t fail = 0;

  friend bool operator==(const NodeUpgradeCount&, const NodeUpgradeCount&) = default;
};

template <>
struct Schema<NodeUpgradeCount> {
  // With no id this type is not a ConvertiblePayload and cannot be looked up by schema id; it
  // travels as an element of UpgradeCount. convertible.hpp relies on every type with an id being
  // in the registry's list, so giving this one an id means adding it there too.
  static constexpr TypeInfo info{.name = "NodeUpgradeCount", .module = "node_upgrade_count"};
  static constexpr auto fields = FieldList{
      field("bus_id", &NodeUpgradeCount::bus_id),
      field("node_id", &NodeUpgradeCount::node_id),
      field("ok", &NodeUpgradeCount::ok),
      field("fail", &NodeUpgradeCount::fail),
  };
};

// The counters of the `sboard` (node 0), then those of every other node.
struct UpgradeCount {
  std::uint16_t sboard_ok = 0;
  std::uint16_t sboard_fail = 0;
  // Each element carries its own bus and node number, so find a node by that pair and not by its
  // position. The type does not rule out duplicates or an empty list. A total over the whole
  // device needs the two `sboard` counters added to the sum over this list.
  std::vector<NodeUpgradeCount> nodes;

  friend bool operator==(const UpgradeCount&, const UpgradeCount&) = default;
};

template <>
struct Schema<UpgradeCount> {
  static constexpr TypeInfo info{.name = "UpgradeCount", .module = "upgrade_count", .id = 0x0153};
  static constexpr auto fields = FieldList{
      field("sboard_ok", &UpgradeCount::sboard_ok),
      field("sboard_fail", &UpgradeCount::sboard_fail),
      field("nodes", &UpgradeCount::nodes),
  };
};

// One raw log record; the SDK's log decoders interpret `data`.
struct DeviceLog {
  // In milliseconds, while ErrorLogEntry and the HMS history count in microseconds. Scale before
  // comparing: 1500 here is 1500000 there.
  std::uint64_t timestamp_ms = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const DeviceLog&, const DeviceLog&) = default;
};

template <>
struct Schema<DeviceLog> {
  static constexpr TypeInfo info{.name = "DeviceLog", .module = "device_log", .id = 0x010B};
  static constexpr auto fields = FieldList{
      field("timestamp_ms", &DeviceLog::timestamp_ms),
      field("data", &DeviceLog::data),
  };
};

// One word per severity class, in the order of the classes.
struct ErrorStatus {
  std::uint16_t warning = 0;
  std::uint16_t deferred_stop = 0;
  std::uint16_t immediate_stop = 0;
  std::uint16_t fatal = 0;

  friend bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
};

template <>
struct Schema<ErrorStatus> {
  static constexpr TypeInfo info{.name = "ErrorStatus", .module = "error_status", .id = 0x0146};
  static constexpr auto fields = FieldList{
      field("warning", &ErrorStatus::warning),
      field("deferred_stop", &ErrorStatus::deferred_stop),
      field("immediate_stop", &ErrorStatus::immediate_stop),
      field("fatal", &ErrorStatus::fatal),
  };
};

// Has an id of its own besides being the element of ErrorLog, so a single entry and a whole log
// are two different payloads: 0x0148 and 0x0147.
struct ErrorLogEntry {
  std::uint16_t error_code = 0;
  std::uint8_t flags = 0;
  std::uint64_t timestamp_us = 0;
  std::uint64_t uptime_us = 0;

  friend bool operator==(const ErrorLogEntry&, const ErrorLogEntry&) = default;
};

template <>
struct Schema<ErrorLogEntry> {
  static constexpr TypeInfo info{.name = "ErrorLogEntry", .module = "error_log_entry", .id = 0x0148};
  static constexpr auto fields = FieldList{
      field("error_code", &ErrorLogEntry::error_code),
      field("flags", &ErrorLogEntry::flags),
      field("timestamp_us", &ErrorLogEntry::timestamp_us),
      field("uptime_us", &ErrorLogEntry::uptime_us),
  };
};

struct ErrorLog {
  // An empty list is a valid log. The type promises no order and no uniqueness, so sort by a
  // timestamp if the order matters.
  std::vector<ErrorLogEntry> entries;

  friend bool operator==(const ErrorLog&, const ErrorLog&) = default;
};

template <>
struct Schema<ErrorLog> {
  static constexpr TypeInfo info{.name = "ErrorLog", .module = "error_log", .id = 0x0147};
  static constexpr auto fields = FieldList{field("entries", &ErrorLog::entries)};
};

// ---- health management ---------------------------------------------------------------------

struct HmsErrorCode {
  // A code has meaning only together with this component id, so use the pair as the key in any
  // lookup; equality compares both. The two values add up to 3 bytes, while the struct in memory
  // is normally 4 because of alignment, so it cannot stand in for packed bytes.
  std::uint8_t component_id = 0;
  std::uint16_t code = 0;

  friend bool operator==(const HmsErrorCode&, const HmsErrorCode&) = default;
};

template <>
struct Schema<HmsErrorCode> {
  static constexpr TypeInfo info{.name = "HmsErrorCode", .module = "hms_error_code"};
  static constexpr auto fields = FieldList{
      field("component_id", &HmsErrorCode::component_id),
      field("code", &HmsErrorCode::code),
  };
};

// The health snapshot; empty lists and zero counters are the healthy one.
struct HmsCodesFrame {
  FrameHeader header;
  std::uint32_t power_on_total_s = 0;
  std::uint32_t power_on_s = 0;
  std::uint32_t fault_free_sec = 0;
  bool fault_rising = false;
  std::uint32_t last_fall_s = 0;
  // `codes` and `before_power_off` are separate lists of the same element type, each with its own
  // missed counter further down. Equality compares lists element by element in order, so two
  // frames with the same codes in a different order are unequal.
  std::vector<HmsErrorCode> codes;
  // Eight bits wide, as is `before_power_off_missed`: adding 1 to 255 gives 0, so code that counts
  // here has to stop at 255 itself.
  std::uint8_t missed = 0;
  std::vector<HmsErrorCode> before_power_off;
  std::vector<std::uint8_t> truncated_components;
  std::uint8_t before_power_off_missed = 0;

  friend bool operator==(const HmsCodesFrame&, const HmsCodesFrame&) = default;
};

template <>
struct Schema<HmsCodesFrame> {
  using T = HmsCodesFrame;
  // Id 0x015A is 346, one past the left-out ids 344 and 345 in convertible.hpp, so this frame
  // belongs to the conversion table.
  static constexpr TypeInfo info{.name = "HmsCodesFrame", .module = "hms_codes_frame", .id = 0x015A};
  static constexpr auto fields = FieldList{
      field("header", &T::header),
      field("power_on_total_s", &T::power_on_total_s),
      field("power_on_s", &T::power_on_s),
      field("fault_free_sec", &T::fault_free_sec),
      field("fault_rising", &T::fault_rising),
      field("last_fall_s", &T::last_fall_s),
      field("codes", &T::codes),
      field("missed", &T::missed),
      field("before_power_off", &T::before_power_off),
      field("truncated_components", &T::truncated_components),
      field("before_power_off_missed", &T::before_power_off_missed),
  };
};

// Raises a code for test purposes and holds it for `hold_ms`.
struct HmsErrorInject {
  std::uint8_t component_id = 0;
  std::uint16_t code = 0;
  // Sixteen bits of milliseconds, so the longest hold that can be expressed is 65535 ms, about
  // 65.5 s. A longer value is cut when narrowed: 70000 would become 4464.
  std::uint16_t hold_ms = 0;

  friend bool operator==(const HmsErrorInject&, const HmsErrorInject&) = default;
};

template <>
struct Schema<HmsErrorInject> {
  static constexpr TypeInfo info{.name = "HmsErrorInject", .module = "hms_error_inject", .id = 0x0227};
  static constexpr auto fields = FieldList{
      field("component_id", &HmsErrorInject::component_id),
      field("code", &HmsErrorInject::code),
      field("hold_ms", &HmsErrorInject::hold_ms),
  };
};

// One row per component and code pair, with its state and its times held side by side. Nothing
// derives `active` from the timestamps or keeps them in order, so whoever fills a row sets all of
// them consistently. Without an id it travels inside HmsErrorHistory.
struct HmsErrorHistoryEntry {
  std::uint8_t component_id = 0;
  std::uint16_t code = 0;
  bool active = false;
  std::uint16_t count = 0;
  std::uint64_t first_active_us = 0;
  std::uint64_t last_active_us = 0;
  std::uint64_t last_cleared_us = 0;

  friend bool operator==(const HmsErrorHistoryEntry&, const HmsErrorHistoryEntry&) = default;
};

template <>
struct Schema<HmsErrorHistoryEntry> {
  using T = HmsErrorHistoryEntry;
  static constexpr TypeInfo info{.name = "HmsErrorHistoryEntry", .module = "hms_error_history_entry"};
  static constexpr auto fields = FieldList{
      field("component_id", &T::component_id),
      field("code", &T::code),
      field("active", &T::active),
      field("count", &T::count),
      field("first_active_us", &T::first_active_us),
      field("last_active_us", &T::last_active_us),
      field("last_cleared_us", &T::last_cleared_us),
  };
};

struct HmsErrorHistory {
  // Microseconds here, seconds in `power_on_s` just below: 90 s of power-on time corresponds to
  // 90000000 in this unit.
  std::uint64_t timestamp_us = 0;
  std::uint32_t power_on_s = 0;
  // Stored beside the list and not computed from it, so changing `entries` leaves this value as it
  // was.
  std::uint16_t overflow = 0;
  std::vector<HmsErrorHistoryEntry> entries;

  friend bool operator==(const HmsErrorHistory&, const HmsErrorHistory&) = default;
};

template <>
struct Schema<HmsErrorHistory> {
  static constexpr TypeInfo info{.name = "HmsErrorHistory", .module = "hms_error_history", .id = 0x0228};
  static constexpr auto fields = FieldList{
      field("timestamp_us", &HmsErrorHistory::timestamp_us),
      field("power_on_s", &HmsErrorHistory::power_on_s),
      field("overflow", &HmsErrorHistory::overflow),
      field("entries", &HmsErrorHistory::entries),
  };
};

// Has the same two members as HmsErrorCode but is a type of its own, because this one is a payload
// with an id and that one is not. Neither converts to the other; copy the members across.
struct HmsErrorClear {
  std::uint8_t component_id = 0;
  std::uint16_t code = 0;

  friend bool operator==(const HmsErrorClear&, const HmsErrorClear&) = default;
};

template <>
struct Schema<HmsErrorClear> {
  static constexpr TypeInfo info{.name = "HmsErrorClear", .module = "hms_error_clear", .id = 0x0229};
  static constexpr auto fields = FieldList{
      field("component_id", &HmsErrorClear::component_id),
      field("code", &HmsErrorClear::code),
  };
};

}  // namespace zarn::core::schemas

// The macro is applied at global scope with fully qualified names, after the namespace is closed
// and the Schema specializations are complete. It covers the types without an id as well as the
// payloads, so a new struct with a Schema needs its own line here.
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HwVersion)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ProductionInfo)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::FactoryEntryInfo)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::NodeUpgradeCount)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeCount)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::DeviceLog)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ErrorStatus)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ErrorLogEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::ErrorLog)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsErrorCode)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsCodesFrame)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsErrorInject)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsErrorHistoryEntry)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsErrorHistory)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::HmsErrorClear)
