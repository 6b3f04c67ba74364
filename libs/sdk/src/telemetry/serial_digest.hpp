#pragma once
// The digest telemetry reports for a device serial number, remembered on disk between processes.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

// sha256_hex(serial), read from `file` when an earlier process wrote it there, else computed and added to it (the
// file keeps the most recent serials). Each one-shot command connects once; remembering the digest spares it
// loading the digest library at all. A missing, unreadable or damaged file only means computing the digest.
std::string serial_digest_hex(std::string_view serial, const std::filesystem::path& file);

// Under the telemetry identity's folder of the user's home; computed only, when there is no home.
std::string serial_digest_hex(std::string_view serial);

}  // namespace zarn::sdk::telemetry
