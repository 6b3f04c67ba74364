/*
 * Adapts the SDK's free user functions to the UserRegistry interface, so that SdkManager can work
 * through a replaceable object; the adapter holds no state.
 */
#include "zarn/sdk/manager/user_registry.hpp"

namespace zarn::sdk {
namespace {

class RegistryFile final : public UserRegistry {
 public:
  // The sdk:: qualifier is needed: a plain find_user would name this member and recurse.
  std::expected<UserInfo, SdkError> find_user(std::string_view id) override { return sdk::find_user(id); }
  std::expected<std::string, SdkError> current_user_id() override { return sdk::current_user_id(); }
  std::expected<void, SdkError> set_current_user(std::string_view id) override {
    // The interface returns no value here, so only the error is passed on.
    if (auto switched = sdk::switch_user(id); !switched) return std::unexpected(std::move(switched.error()));
    return {};
  }
  std::expected<void, SdkError> delete_user(std::string_view id) override { return sdk::delete_user(id); }
};

}  // namespace

std::shared_ptr<UserRegistry> file_user_registry() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers.
  static const auto instance = std::make_shared<RegistryFile>();
  return instance;
}

}  // namespace zarn::sdk
