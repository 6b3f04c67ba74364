#include "zarn/sdk/user/paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "log/home_dir.hpp"

namespace zarn::sdk {
namespace {

bool is_plain_name(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len || s == "." || s == "..") return false;
  for (const char c : s) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path sdk_root_dir() { return log::home_dir() / ".zarn" / "sdk"; }

std::filesystem::path user_data_dir(std::string_view user_id) {
  if (user_id.empty()) return sdk_root_dir();
  return sdk_root_dir() / "users" / std::string(user_id);
}

std::expected<void, SdkError> validate_user_id(std::string_view user_id) {
  if (user_id.empty()) return {};
  const bool registry_file = user_id == "registry.toml" || user_id == "registry.lock" || user_id == "registry.toml.tmp";
  if (!is_plain_name(user_id, 80) || registry_file) {
    return std::unexpected(SdkError::internal(fmt::format("invalid SDK user id for storage: {}", user_id)));
  }
  return {};
}

std::expected<void, SdkError> validate_device_serial(std::string_view serial) {
  if (!is_plain_name(serial, 64)) {
    return std::unexpected(SdkError::internal(
        fmt::format("invalid device serial number '{}'; expected a non-empty safe device serial name", serial)));
  }
  return {};
}

std::expected<std::filesystem::path, SdkError> param_file_path(std::string_view user_id, std::string_view serial) {
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_device_serial(serial); !ok) return std::unexpected(std::move(ok.error()));
  return user_data_dir(user_id) / "params" / (std::string(serial) + ".toml");
}

std::expected<void, SdkError> ensure_parent_dir(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        SdkError::internal(fmt::format("failed to create directory {}: {}", dir.string(), ec.message())));
  return {};
}

std::expected<std::string, SdkError> current_user_id() { return std::string(); }

}  // namespace zarn::sdk
