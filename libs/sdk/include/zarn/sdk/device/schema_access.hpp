#pragma once
// Device::get_typed and Device::set_typed for a value known by its schema operations (a type of the conversion
// table), behind a plain pointer: for code that serves every type by schema id, which then compiles nothing per
// type. Every typed GET and SET goes through these two bodies.

#include <expected>
#include <string_view>

#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

std::expected<void, SdkError> device_get_into(const Device& device, std::string_view path,
                                              const core::schemas::SchemaOps& ops, void* value);
std::expected<void, SdkError> device_set_from(const Device& device, std::string_view path,
                                              const core::schemas::SchemaOps& ops, const void* value);

}  // namespace zarn::sdk
