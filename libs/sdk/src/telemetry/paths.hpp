#pragma once
// Where the telemetry keeps its files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

// HOME when set and not empty, else the real user's home directory from the user database; there may be none.
std::optional<std::filesystem::path> home_dir();

// TMPDIR when set, else "/tmp".
std::filesystem::path temp_dir();

// home/.zarn/telemetry/telemetry_id and home/.zarn/sdk/storage.json.
std::filesystem::path identity_file(const std::filesystem::path& home);
// The serial numbers' digests that earlier processes computed (serial_digest.hpp).
std::filesystem::path serial_digests_file(const std::filesystem::path& home);
std::filesystem::path storage_file(const std::filesystem::path& home);

// The source itself when it is one of "sdk", "verude", "cli", "app"; otherwise nothing.
std::optional<std::string_view> accepted_source(std::string_view source);

// home/.zarn/telemetry/(source)/queue.
std::filesystem::path home_queue_dir(const std::filesystem::path& home, std::string_view source);

// (temporary directory)/zarn-telemetry/(source)/queue. The shared temporary directory lets other users plant
// entries, so its zarn-telemetry directory is created private to this user and refused (nothing) when it is a
// symbolic link, belongs to someone else or can be written by others.
std::optional<std::filesystem::path> fallback_queue_dir(const std::filesystem::path& temp, std::string_view source);

}  // namespace zarn::sdk::telemetry
