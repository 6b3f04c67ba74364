#pragma once
// host_snapshot.json: the doctor's host snapshot in the support bundle's JSON form.

#include <expected>
#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "zarn/doctor/collector/facts.hpp"

namespace zarn::cli::report {

// Two-space indented, without a trailing newline; `collected_at` in UTC, RFC 3339.
std::expected<std::string, Error> host_snapshot_text(const zarn::doctor::HostSnapshot& snapshot);

// Creates the parent directories and replaces the file whole; the error is the cause alone (serialising or the
// system's text), for the caller's context.
std::expected<void, Error> write_host_snapshot(const std::filesystem::path& path, const zarn::doctor::HostSnapshot& snapshot);

}  // namespace zarn::cli::report
