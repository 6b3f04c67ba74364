// The global resources of the connected devices: the virtual rows marked global (such as the frame transforms),
// which the hub can merge over every device under "__global__". A row counts for a device only when the hub
// lists it for that device, that is when the device has what the row depends on.
#include <algorithm>

#include "zarn/sdk/manager/global_resources.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {

std::vector<ResourceInfo> list_global_resources(SdkManager& manager) {
  std::vector<ResourceInfo> out;
  const auto hub = subscription_hub();
  for (const Device& device : manager.list_connected_devices()) {
    const auto table = virtual_resources_for_device_type(device.type_code());
    for (auto& r : hub->available_virtual_resources(device.name(), false)) {
      const bool global = std::any_of(table.begin(), table.end(),
                                      [&](const VirtualResourceDef& row) { return row.global && row.name == r.name; });
      const bool listed = std::any_of(out.begin(), out.end(), [&](const ResourceInfo& o) { return o.name == r.name; });
      if (global && !listed) out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace zarn::sdk
