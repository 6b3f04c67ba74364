#pragma once
// Where a command writes what the user may name on the command line: an output directory, or one file with a
// default name.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::infra {

// The given directory unchanged; without one the current working directory.
std::expected<std::filesystem::path, Error> resolve_output_directory(const std::optional<std::filesystem::path>& path);

// The file to write: without a path the current directory joined with `default_name`; a path ending with "/" or
// "\" (it need not exist), or naming an existing directory, joined with `default_name`; any other path itself.
std::expected<std::filesystem::path, Error> resolve_output_file(const std::optional<std::filesystem::path>& path,
                                                                std::string_view default_name);

// Creates the file's parent directory and its missing ancestors (0777 less the umask). A path without a
// parent, or with an empty one (a bare file name), creates nothing.
std::expected<void, Error> create_parent_directories(const std::filesystem::path& file);

// True when the path's metadata can be read (a dangling symbolic link does not count).
bool path_exists(const std::filesystem::path& path);

}  // namespace zarn::cli::infra
