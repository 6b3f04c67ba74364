/*
 * Picks the log directory from the environment or the home directory and names the day's event log
 * in it. The text form and the file path both go through resolve_log_dir, so they follow the same
 * choice; nothing here creates the directory.
 */
#include "infra/log_dir.hpp"

#include <cstdlib>
#include <ctime>

#include "format/format.hpp"
#include "infra/home.hpp"

namespace zarn::cli::infra {

std::expected<std::filesystem::path, Error> resolve_log_dir() {
  // An empty value names no directory (as a path it would be the working directory): the variable counts as unset.
  if (const char* dir = std::getenv("ZARN_LOGS_DIR"); dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
  if (auto home = home_dir()) return *home / ".zarn" / "logs";
  return std::unexpected(Error("could not determine log directory"));
}

std::expected<std::string, Error> log_dir_text() {
  auto dir = resolve_log_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return format::lossy_utf8(dir->native());
}

std::string operation_log_file_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  // The returned length leaves out the terminating null; a four-digit year gives ten characters,
  // well inside the buffer.
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return "cli_" + std::string(date, n) + ".jsonl";
}

std::optional<std::filesystem::path> operation_log_path() {
  auto dir = resolve_log_dir();
  if (!dir) return std::nullopt;
  return *dir / operation_log_file_name(std::chrono::system_clock::now());
}

}  // namespace zarn::cli::infra
