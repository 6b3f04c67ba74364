#pragma once
// What the SDK manager's user operations need of the SDK user registry. `file_user_registry` is the registry
// file of this host (zarn/sdk/user/registry.hpp); tests put their own in its place.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk {

class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // The user, or the registry's error naming it ("SDK user '{}' not found").
  virtual std::expected<UserInfo, SdkError> find_user(std::string_view user_id) = 0;
  virtual std::expected<std::string, SdkError> current_user_id() = 0;
  virtual std::expected<void, SdkError> set_current_user(std::string_view user_id) = 0;
  // Refuses the default user.
  virtual std::expected<void, SdkError> delete_user(std::string_view user_id) = 0;
};

std::shared_ptr<UserRegistry> file_user_registry();

}  // namespace zarn::sdk
