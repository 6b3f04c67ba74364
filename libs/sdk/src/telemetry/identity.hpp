#pragma once
// The anonymous identity file and the one-time privacy notice, the first steps of telemetry start-up.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace zarn::sdk::telemetry {

// The stored distinct id (trimmed), or a new random one written to home/.zarn/telemetry/telemetry_id; nothing when
// there is no home directory or the new id cannot be stored.
std::optional<std::string> load_or_create_telemetry_id(const std::optional<std::filesystem::path>& home);

// Prints the privacy notice unless home/.zarn/sdk/storage.json records it as shown, then records it there
// (keeping the file's other keys). Nothing happens without a home directory.
void show_privacy_notice_once(const std::optional<std::filesystem::path>& home, std::ostream& out);

// The notice as printed.
std::string privacy_notice_text();

}  // namespace zarn::sdk::telemetry
