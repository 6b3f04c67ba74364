#pragma once
// Whether a resource name is one of the plain virtual resources: named in some device type's table (glove,
// example device, ZH2, in that order) and flagged internal in none of the rows that bear it.

#include <string_view>

namespace zarn::sdk {

bool is_unflagged_virtual_resource(std::string_view name);

}  // namespace zarn::sdk
