#pragma once
// Runs the outside MCAP reader (tests/node/mcap_dump.mjs) on a file and hands back its JSON report.

#include <zarn/nlohmann_json.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarn::recording::mcap::testing {

// The whole report: "indexed", "stream" and the layout "problems". Fails the test on a file the
// readers reject.
nlohmann::json read_back(const std::filesystem::path& file);

// The whole report of each file, in one run of the reader; a file the readers reject gives {"error": text}.
std::vector<nlohmann::json> read_many(std::span<const std::filesystem::path> files);

// The streaming reader alone, once per prefix of `cuts` bytes: one "stream" report each.
std::vector<nlohmann::json> read_prefixes(const std::filesystem::path& file, std::span<const std::uint64_t> cuts);

// A long file without its message data: "schemas" (data as text), "channels", "metadata", "statistics",
// "counts" and "indexedCounts" (messages per channel id), "logTimesNonDecreasing", "sequencesInOrder", "problems".
nlohmann::json read_summary(const std::filesystem::path& file);

// The streaming reader alone on a file that may be cut off anywhere.
nlohmann::json read_partial(const std::filesystem::path& file);

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace zarn::recording::mcap::testing
