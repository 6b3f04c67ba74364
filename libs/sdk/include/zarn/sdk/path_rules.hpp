#pragma once
// The syntax checks every device operation runs on the path its caller names, before any device traffic and
// before the parameter store is consulted. Parameter paths separate levels with '.', topic paths with '/';
// neither begins with '/'. Nothing else is checked.

#include <expected>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

std::expected<void, SdkError> validate_param_path(std::string_view path);
std::expected<void, SdkError> validate_topic_path(std::string_view path);

}  // namespace zarn::sdk
