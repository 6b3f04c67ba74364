/*
 * Works out where telemetry keeps its files: fixed places under the home directory, and a queue
 * directory under the temporary one as a fallback. Apart from the fallback's base directory, paths
 * are only composed here, not created or checked.
 */
#include "telemetry/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "zarn/sdk/home_dir.hpp"

namespace zarn::sdk::telemetry {

std::optional<std::filesystem::path> home_dir() { return sdk::home_dir(); }

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR")) return tmp;
  return "/tmp";
}

std::filesystem::path identity_file(const std::filesystem::path& home) {
  return home / ".zarn" / "telemetry" / "telemetry_id";
}

std::filesystem::path serial_digests_file(const std::filesystem::path& home) {
  return home / ".zarn" / "telemetry" / "serial_digests";
}

std::filesystem::path storage_file(const std::filesystem::path& home) {
  return home / ".zarn" / "sdk" / "storage.json";
}

// Returns the view from the static table, not the caller's, so it stays valid after the argument
// is gone. The match is exact and case-sensitive.
std::optional<std::string_view> accepted_source(std::string_view source) {
  static constexpr std::array<std::string_view, 4> kSources = {"sdk", "verude", "cli", "app"};
  for (const auto accepted : kSources) {
    if (source == accepted) return accepted;
  }
  return std::nullopt;
}

std::filesystem::path home_queue_dir(const std::filesystem::path& home, std::string_view source) {
  return home / ".zarn" / "telemetry" / std::string(source) / "queue";
}

std::optional<std::filesystem::path> fallback_queue_dir(const std::filesystem::path& temp, std::string_view source) {
  const auto base = temp / "zarn-telemetry";
  (void)::mkdir(base.c_str(), 0700);
  struct stat st {};
  // Decides the outcome whatever mkdir returned, since the directory may exist already. lstat does
  // not follow a symbolic link, so a link is refused as not a directory. Mode 0755 passes, 0775
  // does not.
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return base / std::string(source) / "queue";
}

}  // namespace zarn::sdk::telemetry
