// The registry file: its text in both directions, loading with the repairs, and the save.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "log/atomic_file.hpp"
#include "params/toml_text.hpp"
#include "support/time_text.hpp"
#include "telemetry/text.hpp"
#include "user/users_dir.hpp"
#include "zarn/sdk/support/files.hpp"
#include "zarn/sdk/params/schema_value.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk {
namespace {

// Appends one line of the form key = value. The key goes out as it stands, so it must be a bare
// TOML key; only the value is quoted.
void put_key(std::string& out, std::string_view key, std::string_view value) {
  // The param files' writer escapes quotes, backslashes and every control character, so any text reads back.
  out += key;
  out += " = ";
  out += to_inline_toml(ParamValue(std::string(value)));
  out += '\n';
}

// Covers each text field that user_registry_text writes, so a text field added there needs its
// test here too. An absent optional counts as valid.
bool all_valid_utf8(const UserRegistryFile& r) {
  const auto ok = [](std::string_view s) { return telemetry::valid_utf8(s); };
  const auto ok_opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  if (!ok(r.current_user_id)) return false;
  for (const auto& u : r.users) {
    if (!ok(u.user_id) || !ok(u.display_name) || !ok_opt(u.description) || !ok(u.created_at) || !ok(u.updated_at) ||
        !ok_opt(u.external_id)) {
      return false;
    }
  }
  return true;
}

}  // namespace

UserInfo default_user() {
  // One reading serves both stamps, so created_at and updated_at start out equal.
  const auto now = rfc3339_utc_now();
  return UserInfo{.user_id = "",
                  .display_name = "Default",
                  .description = std::nullopt,
                  .is_default = true,
                  .created_at = now,
                  .updated_at = now,
                  .external_id = std::nullopt};
}

std::string user_registry_text(const UserRegistryFile& registry) {
  std::string out;
  // This key has to come before the first [[users]] header; after it, TOML would read the key as
  // part of that user's table.
  put_key(out, "current_user_id", registry.current_user_id);
  // With no users there is no [[users]] header to show the list, so the empty array is spelled
  // out.
  if (registry.users.empty()) out += "users = []\n";
  for (const auto& u : registry.users) {
    out += "\n[[users]]\n";
    put_key(out, "user_id", u.user_id);
    put_key(out, "display_name", u.display_name);
    // An absent optional leaves its key out, while an empty text is written as an empty string, so
    // the file keeps the two apart.
    if (u.description) put_key(out, "description", *u.description);
    out += u.is_default ? "is_default = true\n" : "is_default = false\n";
    put_key(out, "created_at", u.created_at);
    put_key(out, "updated_at", u.updated_at);
    if (u.external_id) put_key(out, "external_id", *u.external_id);
  }
  return out;
}

std::expected<void, SdkError> create_users_dir() {
  const auto dir = users_dir();
  std::error_code ec;
  // A directory that already exists is no error: the call then returns false but leaves ec clear,
  // so only ec is tested.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to create SDK users directory {}: {}", dir.string(), ec.message())));
  }
  return {};
}

std::expected<UserRegistryFile, std::string> parse_user_registry(std::string_view text) {
  auto table = read_toml_document(text);
  if (!table) return std::unexpected(std::move(table.error()));
  // Time stamps are strings by contract: a TOML date-time there is of the wrong kind.
  auto file = from_param_value<UserRegistryFile>(ParamValue(std::move(*table)), ParamReadMode::Strict);
  if (!file) {
    std::string why = std::move(file.error().message);
    // Names the place of the error when there is one: the path parts a, b and c are appended as
    // a.b.c.
    if (!file.error().key_path.empty()) {
      why += " in `";
      for (std::size_t i = 0; i < file.error().key_path.size(); ++i) {
        if (i > 0) why += '.';
        why += file.error().key_path[i];
      }
      why += '`';
    }
    return std::unexpected(std::move(why));
  }
  return std::move(*file);
}

std::expected<UserRegistryFile, SdkError> load_user_registry() {
  const auto path = user_registry_path();
  struct stat st {};
  // Without a file the registry is one default user, current through its empty id. Nothing is
  // written here, so the stamps are new on each load until a registry is saved.
  if (::stat(path.c_str(), &st) != 0) return UserRegistryFile{"", {default_user()}};
  auto text = read_file_text(path);
  if (!text) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to read SDK user registry {}: {}", path.string(), text.error())));
  }
  auto file = parse_user_registry(*text);
  if (!file) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to parse SDK user registry {}: {}", path.string(), file.error())));
  }
  auto& users = file->users;
  // The repairs change only the loaded copy; the file keeps its old content until the next save.
  if (std::none_of(users.begin(), users.end(), [](const UserInfo& u) { return u.is_default; })) {
    users.insert(users.begin(), default_user());
  }
  // Runs after the insertion above, because an inserted default user has the empty id and can
  // match here. An id that no listed user has is replaced by the empty one.
  if (std::none_of(users.begin(), users.end(), [&](const UserInfo& u) { return u.user_id == file->current_user_id; })) {
    file->current_user_id.clear();
  }
  return std::move(*file);
}

std::expected<void, SdkError> save_user_registry(const UserRegistryFile& registry) {
  if (auto made = create_users_dir(); !made) return made;
  const auto dir = users_dir();
  // Text that is not UTF-8 is no TOML: the file would not read back.
  if (!all_valid_utf8(registry)) {
    return std::unexpected(SdkError::internal("failed to serialize user registry: a text is not valid UTF-8"));
  }
  const std::string text = user_registry_text(registry);
  const auto path = user_registry_path();
  // The temp name is fixed, so two writers at once would share the file. This function takes no
  // lock itself; lock_user_registry is what keeps writers apart.
  const auto tmp = dir / "registry.toml.tmp";
  auto written = log::replace_file_through(path, tmp, std::span<const char>(text.data(), text.size()));
  if (!written) {
    // The failed step decides which path the message names: the registry for the replacement, the
    // temp file for anything before it.
    if (written.error().step == log::AtomicWriteError::Step::Replace) {
      return std::unexpected(SdkError::internal(
          fmt::format("failed to replace SDK user registry {}: {}", path.string(), written.error().text)));
    }
    return std::unexpected(SdkError::internal(
        fmt::format("failed to write SDK user registry temp file {}: {}", tmp.string(), written.error().text)));
  }
  return {};
}

}  // namespace zarn::sdk
