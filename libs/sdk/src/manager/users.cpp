// The manager's operations over every connected device: the listing, and the parameter stores kept in step with
// the SDK user.
#include <algorithm>

#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {

std::vector<Device> SdkManager::list_connected_devices() {
  const auto live = client_->connected_aliases();
  {
    std::unique_lock table(devices_mu_);
    std::erase_if(devices_, [&](const auto& entry) {
      return std::none_of(live.begin(), live.end(), [&](const auto& a) { return a.first == entry.first; });
    });
  }
  std::vector<std::optional<Device>> paired;
  bool missing = false;
  {
    std::shared_lock table(devices_mu_);
    for (const auto& [name, record] : live) {
      auto it = devices_.find(name);
      paired.push_back(it == devices_.end() ? std::nullopt : std::optional<Device>(it->second));
      missing = missing || it == devices_.end();
    }
  }
  if (missing) {
    std::unique_lock table(devices_mu_);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (paired[i]) continue;
      if (auto it = devices_.find(live[i].first); it != devices_.end()) {
        paired[i] = it->second;
        continue;
      }
      // Adopt the client's connection, as one made with the default options (shared).
      paired[i] = devices_.emplace(live[i].first, Device::create(live[i].second, true)).first->second;
    }
  }
  std::vector<Device> out;
  for (auto& d : paired) {
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

std::expected<bool, SdkError> parse_hand_profile(std::string_view operation, std::uint32_t code,
                                                 std::string_view text) {
  auto trimmed = text;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == "zarnhand") return false;
  if (trimmed == "zarnhand2") return true;
  return std::unexpected(SdkError::execute_error(
      std::string(operation), code,
      "Invalid hand_profile \"" + std::string(text) + "\"; expected zarnhand or zarnhand2"));
}

}  // namespace zarn::sdk
