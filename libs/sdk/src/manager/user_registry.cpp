#include "zarn/sdk/manager/user_registry.hpp"

#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk {
namespace {

class DefaultOnly final : public UserRegistry {
 public:
  std::expected<void, SdkError> find_user(std::string_view id) override {
    if (!id.empty()) return std::unexpected(user_not_found(id));
    return {};
  }
  std::expected<std::string, SdkError> current_user_id() override { return sdk::current_user_id(); }
  std::expected<void, SdkError> set_current_user(std::string_view id) override { return find_user(id); }
  std::expected<void, SdkError> delete_user(std::string_view id) override {
    if (id.empty()) return std::unexpected(SdkError::unsupported_operation("the default SDK user cannot be deleted"));
    return std::unexpected(user_not_found(id));
  }
};

}  // namespace

SdkError user_not_found(std::string_view user_id) {
  return SdkError::internal("SDK user '" + std::string(user_id) + "' not found");
}

std::shared_ptr<UserRegistry> default_user_registry() {
  static const auto instance = std::make_shared<DefaultOnly>();
  return instance;
}

}  // namespace zarn::sdk
