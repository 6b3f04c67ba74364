#pragma once
// The two error variants the bundle code returns, and the fresh names its temporary files and directories take.

#include <algorithm>
#include <expected>
#include <string>

#include "zarn/core/uuid.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

inline std::unexpected<SdkError> bundle_invalid(std::string text) {
  return std::unexpected(SdkError::invalid_data(std::move(text)));
}
inline std::unexpected<SdkError> bundle_internal(std::string text) {
  return std::unexpected(SdkError::internal(std::move(text)));
}

// A fresh random version-4 UUID as 32 lowercase hex digits.
inline std::string uuid32() {
  std::string id = core::random_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace zarn::sdk
