// The manager's operations over every connected device: the listing, and the parameter stores kept in step with
// the SDK user.
#include <algorithm>

#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk {

// One connected device's store with the table of the user it is to be bound to.
struct SdkManager::UserPreparation {
  // The store is held by shared pointer, so it stays alive until the rebind even if its device is
  // removed meanwhile.
  SdkParamStorePtr store;
  ParamTable table;
};

// Reads every table before any store is touched: one unreadable file fails the whole call and
// leaves all bindings as they were.
std::expected<std::vector<SdkManager::UserPreparation>, SdkError> SdkManager::prepare_stores(std::string_view user_id) {
  std::vector<std::string> serials;
  {
    // The lock covers only the copying of the serials; the hub look-ups and file reads run without
    // it.
    std::shared_lock table(devices_mu_);
    for (const auto& [name, device] : devices_) serials.push_back(device.name());
  }
  std::vector<UserPreparation> out;
  for (const auto& sn : serials) {
    auto store = subscription_hub()->sdk_param_store_of(sn);
    if (!store) continue;  // removed meanwhile
    auto table = read_param_file(user_id, sn);
    if (!table) return std::unexpected(std::move(table.error()));
    out.push_back({std::move(store), std::move(*table)});
  }
  return out;
}

namespace {

// Moves the tables out, so a prepared list can be used only once.
void rebind_all(std::string_view user_id, std::vector<SdkManager::UserPreparation>& prepared) {
  for (auto& p : prepared) p.store->rebind(std::string(user_id), std::move(p.table));
}

}  // namespace

// Steps that can fail come first: find the user, read the tables, set the current user. The stores
// are rebound only after all three succeed, so an error leaves them with their old user.
std::expected<UserInfo, SdkError> SdkManager::switch_user(std::string_view user_id) {
  std::lock_guard lock(user_operation_mu_);
  auto found = users_->find_user(user_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto prepared = prepare_stores(user_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto set = users_->set_current_user(user_id); !set) return std::unexpected(std::move(set.error()));
  rebind_all(user_id, *prepared);
  return std::move(*found);
}

std::expected<void, SdkError> SdkManager::remove_user(std::string_view user_id) {
  std::lock_guard lock(user_operation_mu_);
  auto current = users_->current_user_id();
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<std::vector<UserPreparation>> prepared;
  // Only removing the current user affects the stores; for another user, prepared stays empty and
  // no store is rebound. Preparing before the delete means a failed read leaves the user in place.
  if (*current == user_id) {
    auto p = prepare_stores("");
    if (!p) return std::unexpected(std::move(p.error()));
    prepared = std::move(*p);
  }
  if (auto deleted = users_->delete_user(user_id); !deleted) return std::unexpected(std::move(deleted.error()));
  if (prepared) rebind_all("", *prepared);
  return {};
}

// Brings the device table in line with the client's live aliases, then lists them in the client's
// order. With A and B live and B and C in the table, C is erased, B is reused and A is adopted.
std::vector<Device> SdkManager::list_connected_devices() {
  const auto live = client_->connected_aliases();
  {
    std::unique_lock table(devices_mu_);
    std::erase_if(devices_, [&](const auto& entry) {
      return std::none_of(live.begin(), live.end(), [&](const auto& a) { return a.first == entry.first; });
    });
  }
  // Runs parallel to live: paired[i] belongs to live[i], and an empty slot marks an alias with no
  // entry yet.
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
    // The exclusive lock is taken again only if something is missing.
    std::unique_lock table(devices_mu_);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (paired[i]) continue;
      // Looked up once more because another thread may have added the entry between the two locks;
      // that entry is then used instead of creating a second Device.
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

// Returns true for "zarnhand2" and false for "zarnhand", so false is a valid answer and not a
// failure. Surrounding whitespace is ignored, as in " zarnhand2\n", but case counts. The error
// quotes the text untrimmed.
std::expected<bool, SdkError> parse_hand_profile(std::string_view operation, std::uint32_t code,
                                                 std::string_view text) {
  auto trimmed = text;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == "zarnhand") return false;
  if (trimmed == "zarnhand2") return true;
  return std::unexpected(
      SdkError::execute_error(std::string(operation), code,
                              "Invalid hand_profile \"" + std::string(text) + "\"; expected zarnhand or zarnhand2"));
}

}  // namespace zarn::sdk
