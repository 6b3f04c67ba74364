#pragma once
// The SDK parameters a glove accepts. A glove's param store takes exactly these keys; other devices take any key.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarn::sdk {

// The device type code of a glove (ZG1); every parameter rule that names the glove applies to this code only.
inline constexpr std::uint8_t kGloveDeviceType = 1;

// Schema ids of the parameter values.
inline constexpr std::uint16_t kSchemaF64 = 10;
inline constexpr std::uint16_t kSchemaString = 12;
inline constexpr std::uint16_t kSchemaF64List = 21;

inline constexpr std::string_view kHandModelPathKey = "calibration.hand_model_path";
// Published by the IK handler for other readers; on a glove it lives only as long as the store.
inline constexpr std::string_view kHandModelContentKey = "hand_model_content";

struct SdkParamDefinition {
  std::string_view key;
  std::uint16_t schema_id = 0;
  std::string_view description;
};

// The 20 glove parameters, in their fixed order (the virtual resource table lists the same keys in this order).
std::span<const SdkParamDefinition> glove_param_definitions();

// The row whose key equals the key exactly.
std::optional<SdkParamDefinition> find_glove_param_definition(std::string_view key);

}  // namespace zarn::sdk
