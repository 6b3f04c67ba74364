#pragma once
// Pieces of the debug forms of the SDK's error types.

#include <string>
#include <string_view>
#include <vector>

namespace zarn::sdk {

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace zarn::sdk
