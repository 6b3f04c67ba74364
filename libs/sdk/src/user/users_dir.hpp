#pragma once

#include <expected>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

// Creates the users directory with its parents; Internal "failed to create SDK users directory {dir}: {err}".
std::expected<void, SdkError> create_users_dir();

}  // namespace zarn::sdk
