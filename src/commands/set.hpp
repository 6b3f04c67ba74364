#pragma once
// `zarn set <path> <value>`: one value written to one resource of one device.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {

// The checks on the device's lists, then a virtual resource through the SDK's typed write (the text must be one
// JSON document of its type) or a device resource through a raw SET of the value encoded in the encoding the
// resource negotiated (the text as JSON, else as a JSON string). Nothing is sent when the value does not convert.
std::expected<void, Error> set_resource(const sdk::Device& device, std::string_view path, std::string_view value);

// "'<path>' is not recognized by this CLI, cannot write"
Error unrecognized_write_error(std::string_view path);

// The line printed after a successful write of a network parameter, which takes effect only after a reboot.
std::optional<std::string> reboot_hint(std::string_view path);

}  // namespace zarn::cli
