#include "params/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log/atomic_file.hpp"
#include "support/errno_text.hpp"
#include "support/time_text.hpp"
#include "params/toml_text.hpp"
#include "zarn/sdk/params/normalize.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/support/files.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kFileLabel = "param file";

std::expected<void, SdkError> remove_param_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to remove empty param file {}: {}", path.string(), errno_text(errno))));
  }
  return {};
}

// The text must read back as the same table: a file the loader cannot read would lose every parameter in it.
std::expected<std::string, SdkError> serialize(const ParamTable& table) {
  const auto fail = [](std::string_view why) {
    return std::unexpected(SdkError::internal(fmt::format("failed to serialize params: {}", why)));
  };
  auto text = write_toml_document(table);
  if (!text) return fail(text.error());
  const auto back = read_toml_document(*text);
  if (!back) return fail("the written text does not read back: " + back.error());
  if (*back != table) return fail("the written text reads back as a different table");
  return std::move(*text);
}

// A file that is there but cannot be read as TOML holds parameters we could not load; replacing or
// removing it would lose them, so a save leaves it for the user to fix.
std::expected<void, SdkError> check_replaceable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // the replace step reports the rest
  auto text = read_file_text(path);
  if (!text) {
    return std::unexpected(SdkError::internal(
        fmt::format("failed to read param file {}: {}; it was left as it is", path.string(), text.error())));
  }
  if (auto table = read_toml_document(*text); !table) {
    return std::unexpected(SdkError::internal(
        fmt::format("param file {} is not valid TOML ({}); it was left as it is: fix or remove it, then retry",
                    path.string(), table.error())));
  }
  return {};
}

}  // namespace

std::expected<ParamTable, SdkError> read_param_file(std::string_view user_id, std::string_view serial) {
  auto path = user_params_path(user_id, serial);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return ParamTable{};
  auto text = read_file_text(*path);
  if (!text) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to read param file {}: {}", path->string(), text.error())));
  }
  auto table = read_toml_document(*text);
  if (!table) {
    return std::unexpected(
        SdkError::internal(fmt::format("failed to parse param file {}: {}", path->string(), table.error())));
  }
  return std::move(*table);
}

std::expected<std::string, SdkError> param_file_text(std::string_view serial, std::uint8_t device_type,
                                                     ParamTable& table) {
  param_store_normalize(device_type, table);
  ParamTable& meta = [&]() -> ParamTable& {
    auto& slot = table["meta"];
    if (!slot.is_table()) slot = ParamTable{};
    return *slot.get_if<ParamTable>();
  }();
  meta.insert_or_assign("device_sn", std::string(serial));
  meta.insert_or_assign("last_modified", rfc3339_utc_now());
  return serialize(table);
}

std::expected<void, SdkError> save_param_table(std::string_view user_id, std::string_view serial,
                                               std::uint8_t device_type, ParamTable& table) {
  param_store_normalize(device_type, table);
  auto path = user_params_path(user_id, serial);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto ok = check_replaceable(*path); !ok) return ok;
  if (table.empty()) return remove_param_file(*path);

  if (auto dir = ensure_parent_dir(*path); !dir) return dir;
  auto text = param_file_text(serial, device_type, table);
  if (!text) return std::unexpected(std::move(text.error()));

  if (path->parent_path().empty()) {
    return std::unexpected(SdkError::internal(fmt::format("{} path has no parent: {}", kFileLabel, path->string())));
  }
  if (path->filename().empty()) {
    return std::unexpected(SdkError::internal(fmt::format("{} path has no file name: {}", kFileLabel, path->string())));
  }
  if (auto written = log::replace_file_atomically(*path, *text); !written) {
    return std::unexpected(SdkError::internal(written.error().message(kFileLabel, *path)));
  }
  return {};
}

}  // namespace zarn::sdk
