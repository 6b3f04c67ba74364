#pragma once
// The catalogs of the 16-bit health (HMS) codes that the hands' joint controllers and the glove report, and of the
// glove's components. Compiled-in constants: every look-up is a linear scan that allocates nothing and may run on
// any thread.
//
// Code layout, shared by both code catalogs: bits 15-12 severity level, 11-8 clear policy, 7-0 a running number
// written as two decimal digits. Look-ups compare the whole code and decode none of these fields.

#include <cstdint>
#include <span>
#include <string_view>

namespace zarn::core {

struct HmsCodeInfo {
  std::uint16_t code;
  std::string_view name;          // upper camel case, "CommTimeout"
  std::string_view severity;      // hand: "Warning", "DeferredStop", "ImmediateStop", "Fatal"; glove: "Warning", "Error"
  std::string_view clear_policy;  // "AutoClear", "ManualClear" or "NonClearable"
  bool is_test;                   // exists only to be injected by tests
  std::string_view title_en;
  std::string_view description_en;
  std::string_view action_en;
  std::string_view title_zh;
  std::string_view description_zh;
  std::string_view action_zh;
};

struct HmsComponentInfo {
  std::uint8_t id;
  std::string_view name;  // upper snake case, "IMU_PINKY"
  std::string_view description;
};

// The whole catalogs, each in ascending order of code (or id).
std::span<const HmsCodeInfo> hand_hms_codes();
std::span<const HmsCodeInfo> glove_hms_codes();
std::span<const HmsComponentInfo> glove_hms_components();

// The catalog entry with this code or id, or nullptr. Entries are constants: never copy or free what is returned.
const HmsCodeInfo* hand_hms_code_info(std::uint16_t code);
const HmsCodeInfo* glove_hms_code_info(std::uint16_t code);
const HmsComponentInfo* glove_hms_component_info(std::uint8_t id);

// The hand catalog's name of the code, or "Unknown" when the catalog lacks it.
std::string_view hand_hms_code_name(std::uint16_t code);

}  // namespace zarn::core
