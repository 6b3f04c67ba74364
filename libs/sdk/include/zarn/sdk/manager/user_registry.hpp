#pragma once
// What the SDK manager's user operations need of the SDK user registry. Until the registry is part of the SDK,
// `default_user_registry` knows the default user ("") alone.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // Nothing, or the registry's error naming the user ("SDK user '{}' not found").
  virtual std::expected<void, SdkError> find_user(std::string_view user_id) = 0;
  virtual std::expected<std::string, SdkError> current_user_id() = 0;
  virtual std::expected<void, SdkError> set_current_user(std::string_view user_id) = 0;
  // Refuses the default user.
  virtual std::expected<void, SdkError> delete_user(std::string_view user_id) = 0;
};

std::shared_ptr<UserRegistry> default_user_registry();

// The registry's not-found error: Internal "SDK user '{}' not found".
SdkError user_not_found(std::string_view user_id);

}  // namespace zarn::sdk
