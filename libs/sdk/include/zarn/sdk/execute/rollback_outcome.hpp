#pragma once
// The result of a rollback run and the TOML text it travels back to the caller as:
//
//   slave_bitmap = 7
//   duration_ms = 12345
//   [before]
//   firmware_version = "2.9.0"
//   master_version_detail_hex = "0x00..."
//   slave_version_hex = "0x01..."
//   [after]
//   ...
//
// A snapshot field that is absent leaves its key out. toml++ writes each table's keys sorted, which is also the
// order the snapshot keys are read in.

#include <cstdint>
#include <span>
#include <string>

#include "zarn/sdk/execute/rollback_versions.hpp"

namespace zarn::sdk {

struct RollbackOutcome {
  std::uint32_t slave_bitmap = 0;
  std::uint64_t duration_ms = 0;
  VersionSnapshot before;  // read before any command
  VersionSnapshot after;   // read after the health check
  bool operator==(const RollbackOutcome&) const = default;
};

// "0x" and two lower-case hexadecimal digits per byte; "0x" for no bytes.
std::string version_hex(std::span<const std::uint8_t> bytes);

// The TOML text above; an empty text, and a warning, when it cannot be written.
std::string rollback_outcome_text(const RollbackOutcome& outcome);

}  // namespace zarn::sdk
