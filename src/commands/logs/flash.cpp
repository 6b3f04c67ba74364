/*
 * Exports a device's flash log into a fresh scratch directory, renames the result to its final
 * name, then deletes the scratch directory whatever the outcome. The scratch directory sits inside
 * the output directory, so the move is a rename within one tree, and the final name appears only
 * once the export has finished.
 */
#include "commands/logs/flash.hpp"

#include <cstdlib>

#include "zarn/sdk/support/files.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;

// ".tmp" and six random characters, created new (mkdtemp), inside the output directory.
std::expected<fs::path, std::string> make_scratch_dir(const fs::path& out_dir) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and pattern
  // then holds the real path.
  std::string pattern = (out_dir / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return fs::path(pattern);
}

}  // namespace

std::string flash_log_file_name(std::string_view sn, std::string_view timestamp) {
  return sdk::sanitize_file_name_part(sn) + "_" + std::string(timestamp) + "_flash.jsonl";
}

std::expected<void, Error> rename_flash_log(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail("failed to rename flash log: " + ec.message());
  return {};
}

std::expected<fs::path, Error> read_flash_log(const sdk::Device& device, const fs::path& out_dir, std::string_view sn,
                                              std::string_view timestamp, sdk::log::FlashLogTextFilter filter,
                                              std::function<bool()> stop) {
  auto scratch = make_scratch_dir(out_dir);
  if (!scratch) return fail("failed to create flash scratch directory: " + scratch.error());
  // Run as a lambda so that its three returns all meet the cleanup below.
  std::expected<fs::path, Error> out = [&]() -> std::expected<fs::path, Error> {
    auto exported = sdk::log::export_flash_log(
        device, {.directory = *scratch, .filter = std::move(filter), .stop = std::move(stop)});
    if (!exported) return fail("flash log export failed: " + exported.error().message());
    const fs::path final_path = out_dir / flash_log_file_name(sn, timestamp);
    if (auto moved = rename_flash_log(*exported, final_path); !moved) return std::unexpected(moved.error());
    return final_path;
  }();
  // The error code overload keeps a failed cleanup from replacing the result.
  std::error_code ec;
  fs::remove_all(*scratch, ec);
  return out;
}

}  // namespace zarn::cli::logs
