#pragma once
// `zarn get <path>`: one resource of one device, read and printed as a JSON value.

#include <expected>
#include <string_view>

#include "error/error.hpp"
#include "report/device.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {

// The checks on the device's lists, then a virtual resource through the SDK's typed read or a device resource
// through a raw GET decoded in the encoding it negotiated. Every message names the path as typed.
std::expected<report::GetReport, Error> get_resource(const sdk::Device& device, std::string_view path);

}  // namespace zarn::cli
