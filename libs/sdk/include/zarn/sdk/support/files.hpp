#pragma once
// File helpers of the SDK: where flash logs go and how they are named, directory listings, the tactile model's
// file identity.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarn::sdk {

// The whole file as text; the error is the system's text.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// ".zarn/logs" under the user's home directory; none when no home directory can be determined.
std::optional<std::filesystem::path> default_flash_log_dir();

// The text with every character other than a letter, digit, '-', '.' or '_' replaced by '_' ("ZH2/J 01" ->
// "ZH2_J_01"); an empty result becomes "unknown".
std::string sanitize_file_name_part(std::string_view text);

struct UniqueFile {
  std::FILE* file = nullptr;  // owned by the caller (fclose)
  std::filesystem::path path;
};

// A new, empty file "flash_<first>_<second>.jsonl" in the directory, else "...-2.jsonl" up to "-1000.jsonl": each
// created only if it does not exist yet. A failure other than already-exists is returned at once.
std::expected<UniqueFile, std::system_error> create_unique_flash_log_file(const std::filesystem::path& dir,
                                                                          std::string_view first,
                                                                          std::string_view second);

// The paths of the directory's entries in ascending order; empty when the directory does not exist.
std::expected<std::vector<std::filesystem::path>, std::system_error> list_dir_sorted(const std::filesystem::path& dir);

struct TactileModelIdentity {
  std::filesystem::path directory;
  std::optional<std::filesystem::file_time_type> modified;
};

// For an absolute directory: its contact.json (else contact.safetensors) and that file's modification time, none
// when it cannot be read. Other texts give the directory without a time.
TactileModelIdentity tactile_model_identity(std::string_view directory);

}  // namespace zarn::sdk
