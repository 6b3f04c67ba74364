#pragma once
// Pieces of the debug forms of the SDK's error types.

#include <string>
#include <string_view>
#include <vector>

namespace zarn::sdk {

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);
// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace zarn::sdk
