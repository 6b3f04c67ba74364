// The user operations: reads without the lock; changes under it, each as lock, load, check, change, save.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/errno_text.hpp"
#include "support/time_text.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk {
namespace {

template <class T>
using Result = std::expected<T, SdkError>;

SdkError fail(std::string text) { return SdkError::internal(std::move(text)); }

// Returns an owned copy, so the result does not depend on the caller's buffer. Text that is not
// valid UTF-8 comes back untrimmed.
std::string trimmed(std::string_view text) { return std::string(telemetry::trim_unicode_whitespace(text)); }

// Absent stays absent; a value is trimmed, and a blank one becomes absent.
std::optional<std::string> normalized(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The pointer leads into r.users, so it is good only until that vector changes or the registry
// goes away.
const UserInfo* find_in(const UserRegistryFile& r, std::string_view id) {
  const auto it = std::find_if(r.users.begin(), r.users.end(), [&](const UserInfo& u) { return u.user_id == id; });
  return it == r.users.end() ? nullptr : &*it;
}

// Compares bytes exactly, so names differing only in case are distinct. `except` switches the
// exclusion on; without it except_id is ignored, so its empty default excludes nobody.
bool name_taken(const UserRegistryFile& r, std::string_view name, std::string_view except_id = {}, bool except = false) {
  return std::any_of(r.users.begin(), r.users.end(), [&](const UserInfo& u) {
    return u.display_name == name && !(except && u.user_id == except_id);
  });
}

// Users without an external id never match, because an empty optional is not equal to any value.
bool external_id_taken(const UserRegistryFile& r, std::string_view external_id, std::string_view except_id = {},
                       bool except = false) {
  return std::any_of(r.users.begin(), r.users.end(), [&](const UserInfo& u) {
    return u.external_id == external_id && !(except && u.user_id == except_id);
  });
}

// "u_" plus the 32 hex digits of a UUID makes 34 characters, which fits the rules of
// is_valid_user_id. The registry must be the one loaded under the lock, or the uniqueness check
// proves nothing.
std::string generated_id(const UserRegistryFile& r) {
  for (;;) {
    std::string hex = core::random_uuid();
    std::erase(hex, '-');
    std::string id = "u_" + hex;
    if (find_in(r, id) == nullptr) return id;
  }
}

// A directory that already exists counts as success.
Result<void> create_user_dir(std::string_view id) {
  const auto dir = user_dir(id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fail(fmt::format("failed to create SDK user directory {}: {}", dir.string(), ec.message())));
  return {};
}

// Removes the entry and, for a real directory, everything below it; links are removed as links and never
// followed. Returns 0 or the errno of the first failure.
int remove_tree_at(int parent, const char* name) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and in the unlink calls below, so an
  // interrupted removal can simply be repeated.
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  // O_NOFOLLOW covers the time since the fstatat: if a link has taken the directory's place, the
  // open fails instead of leading elsewhere.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno. From here on a successful fdopendir owns fd,
    // and closedir closes it.
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (err == 0) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    // Relative to the open directory, so no path is built up and renaming a parent meanwhile does
    // not redirect the removal. Each level keeps one descriptor open.
    err = remove_tree_at(fd, entry->d_name);
  }
  ::closedir(dir);
  if (err != 0) return err;
  // The directory can go only now that its entries are gone.
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Under the lock: load, then the change, which saves.
template <class F>
auto locked(F&& change) -> decltype(change(std::declval<UserRegistryFile&>())) {
  // The lock is a local that lives until `change` has returned, so the save inside `change` is
  // still covered. Loading after locking matters: a registry read earlier could miss another
  // process's change, and saving it would undo that change.
  auto lock = lock_user_registry();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto registry = load_user_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  return change(*registry);
}

}  // namespace

SdkError user_not_found(std::string_view user_id) { return fail(fmt::format("SDK user '{}' not found", user_id)); }

std::expected<std::vector<UserInfo>, SdkError> list_users() {
  auto r = load_user_registry();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->users);
}

std::expected<std::string, SdkError> current_user_id() {
  auto r = load_user_registry();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->current_user_id);
}

// A current id that matches no listed user yields the default user instead of an error; a failed
// load is still an error.
std::expected<UserInfo, SdkError> current_user() {
  auto r = load_user_registry();
  if (!r) return std::unexpected(std::move(r.error()));
  if (const auto* u = find_in(*r, r->current_user_id)) return *u;
  return default_user();
}

std::expected<UserInfo, SdkError> find_user(std::string_view user_id) {
  auto r = load_user_registry();
  if (!r) return std::unexpected(std::move(r.error()));
  if (const auto* u = find_in(*r, user_id)) return *u;
  return std::unexpected(user_not_found(user_id));
}

std::expected<UserInfo, SdkError> switch_user(std::string_view user_id) {
  // Checked before locking, so a malformed id neither waits for the lock nor reads the registry.
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  return locked([&](UserRegistryFile& r) -> Result<UserInfo> {
    const auto* u = find_in(r, user_id);
    if (u == nullptr) return std::unexpected(user_not_found(user_id));
    UserInfo chosen = *u;
    r.current_user_id = chosen.user_id;
    if (auto saved = save_user_registry(r); !saved) return std::unexpected(std::move(saved.error()));
    return chosen;
  });
}

std::expected<UserInfo, SdkError> create_user(std::string_view display_name, std::optional<std::string_view> external_id,
                                              std::optional<std::string_view> description) {
  // Trimmed before the uniqueness check, so " Ann " collides with an existing "Ann".
  const std::string name = trimmed(display_name);
  if (name.empty()) return std::unexpected(fail("user display_name must not be empty"));
  auto external = normalized(external_id);
  return locked([&](UserRegistryFile& r) -> Result<UserInfo> {
    // Both uniqueness checks run under the lock, so two processes cannot both find the same name
    // free.
    if (name_taken(r, name)) return std::unexpected(fail(fmt::format("SDK user display_name '{}' already exists", name)));
    if (external && external_id_taken(r, *external)) {
      return std::unexpected(fail(fmt::format("external_id '{}' is already bound to an SDK user", *external)));
    }
    const auto now = rfc3339_utc_now();
    UserInfo user{.user_id = generated_id(r),
                  .display_name = name,
                  .description = normalized(description),
                  .is_default = false,
                  .created_at = now,
                  .updated_at = now,
                  .external_id = external};
    // The directory comes before the registry entry, so a user is listed only once its directory
    // exists.
    if (auto made = create_user_dir(user.user_id); !made) return std::unexpected(std::move(made.error()));
    r.users.push_back(user);
    if (auto saved = save_user_registry(r); !saved) return std::unexpected(std::move(saved.error()));
    return user;
  });
}

// Checks everything before changing the entry and saves once, so a rejected call leaves the
// registry as it was. An absent display_name keeps the old one, while a blank one is an error.
std::expected<UserInfo, SdkError> update_user(std::string_view user_id, std::optional<std::string_view> display_name,
                                              const FieldChange& external_id, const FieldChange& description) {
  if (user_id.empty()) return std::unexpected(fail("default SDK user cannot be modified"));
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  // Setting a blank value has the same effect as Clear, since normalized turns it into an absent
  // one.
  const auto applied = [](const FieldChange& c, const std::optional<std::string>& old) -> std::optional<std::string> {
    switch (c.kind) {
      case FieldChange::Kind::Unchanged: return old;
      case FieldChange::Kind::Set: return normalized(c.value);
      case FieldChange::Kind::Clear: return std::nullopt;
    }
    return old;
  };
  return locked([&](UserRegistryFile& r) -> Result<UserInfo> {
    std::optional<std::string> name;
    if (display_name) {
      name = trimmed(*display_name);
      if (name->empty()) return std::unexpected(fail("user display_name must not be empty"));
      // The user itself is left out of the check, so sending the current name again is accepted.
      if (name_taken(r, *name, user_id, true)) {
        return std::unexpected(fail(fmt::format("SDK user display_name '{}' already exists", *name)));
      }
    }
    // Only Set can introduce a duplicate. A blank value passes, because it will clear the field.
    if (external_id.kind == FieldChange::Kind::Set) {
      if (auto ext = normalized(external_id.value); ext && external_id_taken(r, *ext, user_id, true)) {
        return std::unexpected(fail(fmt::format("external_id '{}' is already bound to an SDK user", *ext)));
      }
    }
    const auto it = std::find_if(r.users.begin(), r.users.end(), [&](const UserInfo& u) { return u.user_id == user_id; });
    if (it == r.users.end()) return std::unexpected(user_not_found(user_id));
    if (name) it->display_name = *name;
    it->external_id = applied(external_id, it->external_id);
    it->description = applied(description, it->description);
    // Renewed on every successful call, even when no field gets a different value.
    it->updated_at = rfc3339_utc_now();
    UserInfo updated = *it;
    if (auto saved = save_user_registry(r); !saved) return std::unexpected(std::move(saved.error()));
    return updated;
  });
}

// Removes the files first and the registry entry second. If the removal fails partway, the user is
// still listed and the call can be repeated; the parts already gone count as removed.
std::expected<void, SdkError> delete_user(std::string_view user_id) {
  if (user_id.empty()) return std::unexpected(fail("default SDK user cannot be deleted"));
  if (auto ok = validate_user_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  return locked([&](UserRegistryFile& r) -> Result<void> {
    if (find_in(r, user_id) == nullptr) return std::unexpected(user_not_found(user_id));
    const auto dir = user_dir(user_id);
    const int parent = ::open(users_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A missing users folder means there is nothing to remove, so the registry entry can still be
    // dropped. The final component is passed relative to the opened folder.
    const int err = parent < 0 ? (errno == ENOENT ? 0 : errno) : remove_tree_at(parent, dir.filename().c_str());
    if (parent >= 0) ::close(parent);
    if (err != 0) {
      return std::unexpected(fail(fmt::format(
          "failed to remove SDK user directory {}; user registry was left unchanged, retry delete_user: {}",
          dir.string(), errno_text(err))));
    }
    std::erase_if(r.users, [&](const UserInfo& u) { return u.user_id == user_id; });
    // Leaves no reference to the deleted user; with an empty current id, current_user falls back
    // to the default user if no entry matches.
    if (r.current_user_id == user_id) r.current_user_id.clear();
    return save_user_registry(r);
  });
}

// Returns the user with this id, creating it when absent. Unlike create_user, it keeps the id it
// is given and resolves a display name clash by adding a suffix instead of failing.
std::expected<UserInfo, SdkError> ensure_bundle_owner_user(std::string_view user_id, std::string_view display_name,
                                                           std::optional<std::string_view> description) {
  if (auto ok = validate_bundle_owner_id(user_id); !ok) return std::unexpected(std::move(ok.error()));
  if (user_id.empty()) return default_user();
  const std::string name = trimmed(display_name);
  if (name.empty()) return std::unexpected(fail("bundle owner display_name must not be empty"));
  return locked([&](UserRegistryFile& r) -> Result<UserInfo> {
    if (const auto* existing = find_in(r, user_id)) {
      // An existing user keeps its own name and description; the ones passed in are ignored. The
      // registry is saved all the same, so a failing save fails the call.
      UserInfo kept = *existing;
      if (auto saved = save_user_registry(r); !saved) return std::unexpected(std::move(saved.error()));
      return kept;
    }
    // The last 8 characters of a longer id; an id of up to 8 characters is used whole.
    const std::string_view suffix = user_id.size() >= 9 ? user_id.substr(user_id.size() - 8) : user_id;
    std::string chosen = name;
    // For "Ann" and suffix "1234abcd" the candidates are "Ann (1234abcd)", "Ann (1234abcd-2)",
    // "Ann (1234abcd-3)" and so on. With N users at most N names are taken, and the plain name
    // plus N suffixed ones make N + 1 different candidates, so the loop ends on a free name.
    for (std::size_t n = 1; name_taken(r, chosen) && n <= r.users.size(); ++n) {
      chosen = n == 1 ? fmt::format("{} ({})", name, suffix) : fmt::format("{} ({}-{})", name, suffix, n);
    }
    const auto now = rfc3339_utc_now();
    UserInfo user{.user_id = std::string(user_id),
                  .display_name = chosen,
                  .description = normalized(description),
                  .is_default = false,
                  .created_at = now,
                  .updated_at = now,
                  .external_id = std::nullopt};
    if (auto made = create_user_dir(user.user_id); !made) return std::unexpected(std::move(made.error()));
    r.users.push_back(user);
    if (auto saved = save_user_registry(r); !saved) return std::unexpected(std::move(saved.error()));
    return user;
  });
}

}  // namespace zarn::sdk
