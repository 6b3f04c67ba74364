#pragma once
// Small helpers of the support-bundle export: entry names, per-device failures and the worker count.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli::infra {

// The path below the base as an archive entry name ('/' separators); empty when it is not below the base or is
// the base itself.
std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Appends "device {label}: {error}".
void push_device_failure(std::vector<std::string>& failures, std::string_view label, std::string_view error);
// Moves every entry of `from` to the end of `to`; `from` is left empty.
void append_failures(std::vector<std::string>& from, std::vector<std::string>& to);

// The host's available parallelism; 1 when unknown.
unsigned worker_count();

}  // namespace zarn::cli::infra
