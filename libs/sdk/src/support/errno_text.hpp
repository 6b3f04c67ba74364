#pragma once
// An errno value as the words the SDK's error messages quote.

#include <string>
#include <system_error>

namespace zarn::sdk {

inline std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace zarn::sdk
