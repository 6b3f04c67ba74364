#include "zarn/sdk/support/resource_flags.hpp"

#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {

bool is_unflagged_virtual_resource(std::string_view name) {
  bool found = false;
  for (std::uint8_t type : {std::uint8_t{1}, std::uint8_t{254}, std::uint8_t{2}}) {
    for (const auto& row : virtual_resources_for_device_type(type)) {
      if (row.name != name) continue;
      if (row.internal) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace zarn::sdk
