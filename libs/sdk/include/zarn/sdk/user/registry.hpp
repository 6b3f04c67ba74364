#pragma once
// The SDK's local users. Exactly one is current; the built-in default user (id "") always exists and keeps its
// data in the SDK root itself (see paths.hpp). The registry is users/registry.toml, shared by every process of the
// host: readers take no lock (saves replace the file by rename), writers serialise through the exclusive creation
// of users/registry.lock. Nothing slow may run while the lock is held.
//
//   auto ann = create_user("Ann", std::nullopt, "left-handed");   // {"u_<32 hex>", "Ann", ...}
//   switch_user(ann->user_id);
//   current_user_id();                                            // ann->user_id
//
// Every failure is Internal with the texts below, unless stated otherwise. A registry that cannot be read or
// parsed makes every operation fail with that text and is never replaced.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

struct UserInfo {
  std::string user_id = {};  // "" for the default user; generated ids are "u_" + 32 lowercase hex digits
  std::string display_name = {};  // trimmed; unique in the registry
  std::optional<std::string> description = {};
  bool is_default = false;
  std::string created_at = {};  // RFC 3339 UTC text, never parsed
  std::string updated_at = {};
  std::optional<std::string> external_id = {};  // trimmed; unique when present

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserRegistryFile {
  std::string current_user_id = {};  // "" names the default user
  std::vector<UserInfo> users = {};

  friend bool operator==(const UserRegistryFile&, const UserRegistryFile&) = default;
};

// ---- The file ----

// id "", "Default", no description or external id, is_default, both time stamps now.
UserInfo default_user();

// No file (or no metadata): the default user alone, current id "", and nothing is written.
// "failed to read SDK user registry {path}: {err}", "failed to parse SDK user registry {path}: {err}".
// Then the default user is put first when no user is default, and a current id naming nobody becomes "".
// Those repairs reach the file with the next save only.
std::expected<UserRegistryFile, SdkError> load_user_registry();

// The registry as TOML text: current_user_id, then one [[users]] table per user with its keys in declaration
// order, the absent optionals left out.
std::string user_registry_text(const UserRegistryFile& registry);
// The reader of that text; the error is the reader's own text.
std::expected<UserRegistryFile, std::string> parse_user_registry(std::string_view text);

// With the lock held: written to registry.toml.tmp (never through a link), flushed, renamed over registry.toml.
// "failed to create SDK users directory {dir}: {err}", "failed to serialize user registry: {err}",
// "failed to write SDK user registry temp file {tmp}: {err}", "failed to replace SDK user registry {path}: {err}".
std::expected<void, SdkError> save_user_registry(const UserRegistryFile& registry);

// ---- The writer lock ----

// Holds registry.lock; releasing it removes the file only while it is still the one this guard created. The guard
// keeps the file open, so its inode cannot be reused by a lock another process creates meanwhile.
class UserRegistryLock {
 public:
  UserRegistryLock(std::filesystem::path path, int fd);
  UserRegistryLock(UserRegistryLock&& other) noexcept;
  UserRegistryLock& operator=(UserRegistryLock&&) = delete;
  UserRegistryLock(const UserRegistryLock&) = delete;
  ~UserRegistryLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;  // -1 once moved from
};

// Up to 200 attempts 10 ms apart to create registry.lock exclusively; a lock older than 30 s is stale and
// removed (only while it is still the file judged stale). "failed to create SDK users directory {dir}: {err}",
// "failed to acquire SDK user registry lock {path}: {err}", "failed to remove stale SDK user registry lock
// {path}: {err}", "timed out acquiring SDK user registry lock {path}".
std::expected<UserRegistryLock, SdkError> lock_user_registry();

// How long a lock may stand before it is judged stale.
inline constexpr std::chrono::seconds kUserRegistryLockStaleAfter{30};

// ---- Reads (no lock) ----

std::expected<std::vector<UserInfo>, SdkError> list_users();
std::expected<std::string, SdkError> current_user_id();
// The current user, or the default record when the registry names none.
std::expected<UserInfo, SdkError> current_user();
// user_not_found(id) when there is none.
std::expected<UserInfo, SdkError> find_user(std::string_view user_id);
// Internal "SDK user '{id}' not found".
SdkError user_not_found(std::string_view user_id);

// ---- Changes (locked) ----

// Makes the user current ("" selects the default user); "SDK user '{id}' not found".
std::expected<UserInfo, SdkError> switch_user(std::string_view user_id);

// A new user with a generated id and its directory; the current user does not change.
// "user display_name must not be empty", "SDK user display_name '{name}' already exists",
// "external_id '{id}' is already bound to an SDK user", "failed to create SDK user directory {dir}: {err}".
std::expected<UserInfo, SdkError> create_user(std::string_view display_name, std::optional<std::string_view> external_id,
                                              std::optional<std::string_view> description);

// One optional text field's change: left alone, set (normalised; a blank value clears it) or cleared.
struct FieldChange {
  enum class Kind : std::uint8_t { Unchanged, Set, Clear };
  Kind kind = Kind::Unchanged;
  std::string value = {};

  static FieldChange unchanged() { return {}; }
  static FieldChange set(std::string_view v) { return {Kind::Set, std::string(v)}; }
  static FieldChange clear() { return {Kind::Clear, {}}; }
};

// "default SDK user cannot be modified"; the name and external-id uniqueness checks come before the look-up
// ("SDK user '{id}' not found").
std::expected<UserInfo, SdkError> update_user(std::string_view user_id, std::optional<std::string_view> display_name,
                                              const FieldChange& external_id, const FieldChange& description);

// Removes users/<id> (links removed as links, never followed), then the entry; the default user becomes current
// when this one was. "default SDK user cannot be deleted", "failed to remove SDK user directory {dir}; user
// registry was left unchanged, retry delete_user: {err}".
std::expected<void, SdkError> delete_user(std::string_view user_id);

// The local user for an imported bundle's owner: the default user for "", the user with that id when there is
// one (unchanged), else a new user with that id under the name, or "name (suffix)", "name (suffix-2)", ... when it
// is taken (suffix: the id's last 8 bytes). InvalidData "invalid SDK user id for storage: {id}",
// "bundle owner display_name must not be empty".
std::expected<UserInfo, SdkError> ensure_bundle_owner_user(std::string_view user_id, std::string_view display_name,
                                                           std::optional<std::string_view> description);

}  // namespace zarn::sdk

template <>
struct zarn::core::schemas::Schema<zarn::sdk::UserInfo> {
  using T = zarn::sdk::UserInfo;
  static constexpr TypeInfo info{.name = "UserInfo", .module = "user"};
  static constexpr auto fields = FieldList{
      field("user_id", &T::user_id),         field("display_name", &T::display_name),
      field("description", &T::description), field("is_default", &T::is_default),
      field("created_at", &T::created_at),   field("updated_at", &T::updated_at),
      field("external_id", &T::external_id),
  };
};

template <>
struct zarn::core::schemas::Schema<zarn::sdk::UserRegistryFile> {
  using T = zarn::sdk::UserRegistryFile;
  static constexpr TypeInfo info{.name = "UserRegistryFile", .module = "user"};
  static constexpr auto fields = FieldList{
      field("current_user_id", &T::current_user_id),
      field("users", &T::users),
  };
};

ZARN_SCHEMA_EXTERN(zarn::sdk::UserInfo)
ZARN_SCHEMA_EXTERN(zarn::sdk::UserRegistryFile)
