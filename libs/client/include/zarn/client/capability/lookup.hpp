#pragma once
// Look-ups in a device's capability table, and the format rule applied to a table before it is used.

#include <optional>
#include <string_view>

#include "zarn/client/capability/model.hpp"

namespace zarn::client {

// A copy of the first row whose path equals `path` with one leading '/' removed: exact bytes, no prefix
// matching, no case folding ("/rate/request" and "rate/request" find the same row, "//rate/request" none).
std::optional<ResourceEntry> find_entry(const DeviceCapability& table, std::string_view path);

// Every row becomes postcard, except "joint_command" declared as a byte vector, which becomes a
// JointCommand in little-endian bytes (normalize_entry with an empty format text).
void normalize_formats(DeviceCapability& table);

}  // namespace zarn::client
