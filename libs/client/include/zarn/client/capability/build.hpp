#pragma once
// Merging the node types and nodes collected from a device's capability pages into its
// DeviceCapability. Records go to target "zarn_client::capability" (debug, except a path collision,
// which warns).

#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/capability/model.hpp"

namespace zarn::client {

inline constexpr std::string_view kCapabilityLogTarget = "zarn_client::capability";

// Node types are merged by type id: the first entry of a type is taken as it is; later entries add
// only resources whose id the type does not hold yet. Each node then contributes its type's
// resources under "<node name>/<resource path>" (leading slashes of both removed). Never fails.
DeviceCapability build_capability(std::vector<NodeTypeEntry> node_types, std::vector<NodeEntry> nodes);

// The full path of a resource of a node: both without their leading slashes, joined by one '/'
// when both are non-empty.
std::string capability_full_path(std::string_view node_name, std::string_view resource_path);

}  // namespace zarn::client
