#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits, and the comparison of such texts ignoring ASCII case.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::cli::infra {

std::string sha256_hex(std::string_view bytes);

enum class FileHashFailure { Open, Read };
// The digest of the whole file, read in 64 KiB pieces.
std::expected<std::string, FileHashFailure> sha256_file_hex(const std::filesystem::path& path);

// Equal texts once ASCII letters are lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zarn::cli::infra
