#pragma once
// Skills directories that a target version no longer contains ("stale"): found by comparing the install
// directory with the release's listing, reported, and on request moved out into a new holding directory of
// the system temporary directory, which is never deleted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"
#include "console/prompt.hpp"
#include "report/update.hpp"

namespace zarn::cli::update {

struct StaleEntry {
  std::string name;
  std::optional<std::string> version;

  friend bool operator==(const StaleEntry&, const StaleEntry&) = default;
};

// The tool's Skills in `dir` whose names `release` does not hold, sorted by name; empty when `dir` cannot be read.
std::vector<StaleEntry> list_stale_skills(const std::filesystem::path& dir, const std::vector<std::string>& release);

// Moves each entry into a new directory "zarn-stale-skills-<version>-<local time>-XXXXXX" (mode 0700) of the
// system temporary directory: by a rename, or by a copy and a removal across file systems.
std::vector<report::StaleSkill> move_stale_skills(const std::filesystem::path& dir,
                                                  const std::vector<StaleEntry>& stale, std::string_view version);

// The stale Skills of `version` with a warning each, then moved (`yes`, or the user's choice on a terminal) or
// kept; every outcome is a warning too, and nothing here fails the command.
std::vector<report::StaleSkill> handle_stale_skills(OutputMode mode, std::string_view version, bool yes,
                                                    const console::PromptIo& io = {});

}  // namespace zarn::cli::update
