#pragma once
// Facts of the host that every event carries, read once per process.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace zarn::sdk::telemetry {

struct HostFacts {
  std::string system;                   // the operating system's name
  std::optional<std::string> hardware;  // the machine's product or board name
};

// This host's facts, read on first use.
const HostFacts& host_facts();

// The first file that reads as text and is not empty once trimmed gives the name (trimmed).
std::optional<std::string> read_hardware_name(std::initializer_list<std::filesystem::path> candidates);

// NAME of the first os-release file that can be read; "Linux" when none can.
std::string read_os_name(std::initializer_list<std::filesystem::path> candidates);

}  // namespace zarn::sdk::telemetry
