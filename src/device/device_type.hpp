#pragma once
// The device-type table: how the front end names device types, which commands each supports, and how user
// input and serial numbers map onto types. A serial number's first three characters are its model code.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::device {

struct DeviceTypeEntry {
  std::uint16_t code;
  std::string_view name;
  std::string_view model_code;
  bool glove;            // the support bundle runs the glove's diagnosis items
  bool dump_supported;   // `logs dump` and the device part of `logs export`
  bool rollback;         // firmware rollback
};

// The three rows, in table order: 1 "zarn_glove" ZG1, 2 "zarn_hand_2" ZH2, 3 "zarn_hand" ZH1.
std::span<const DeviceTypeEntry> device_types();

const DeviceTypeEntry* device_type_entry(std::uint16_t code);
// "unknown" for a code of no row.
std::string_view device_type_name(std::uint16_t code);
bool device_type_is_glove(std::uint16_t code);
bool device_type_dump_supported(std::uint16_t code);
bool device_type_rollback_supported(std::uint16_t code);
// The first row whose model code starts `text` (case-sensitive); callers pass a whole serial number.
const DeviceTypeEntry* device_type_by_model_code(std::string_view text);
// The row whose name equals `text`, both in lower case.
const DeviceTypeEntry* device_type_by_name(std::string_view text);
// The model code of the named type; "unknown device type '{}'" otherwise.
std::expected<std::string_view, Error> parse_device_type(std::string_view text);
// The type name taken from a serial number: "unknown" when no model code matches.
std::string_view device_type_name_for_sn(std::string_view sn);
// The word naming a type in teleoperation messages: "Glove", "Hand 2", otherwise "device".
std::string_view device_type_display_word(std::uint16_t code);

}  // namespace zarn::cli::device
