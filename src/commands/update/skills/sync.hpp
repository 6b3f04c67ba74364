#pragma once
// Bringing the installed Skills to a version: the release's install script is downloaded with curl (else wget),
// checked against its expected SHA-256 digest, and only then run by `sh` in a process group of its own, within
// one deadline for the whole sync.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::update {

// The sync's time limits; tests shorten them.
struct SyncTimes {
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};  // download, check and run together
  std::chrono::milliseconds collect{std::chrono::seconds(3)};     // for the script's standard error to close
  std::chrono::milliseconds cleanup{std::chrono::seconds(3)};     // for the killed script to be reaped
};

// The raw-file host (ZARN_RAW_URL) + "/<repository>/v<version>/scripts/install-skills.sh".
std::string install_script_url(std::string_view version);

// The SHA-256 (hex) the script of `version` must have: the digest pinned in the build for its own version, else
// the `digest` of the asset "install-skills.sh" of the release tagged "v" + `version`.
std::expected<std::string, Error> expected_script_digest(std::string_view version);

// `stop` is asked while a download tool or the script runs: when it says so, that child (the script with its
// whole process group) is killed and waited for, the script file removed, and the sync fails as interrupted.
std::expected<void, Error> sync_skills(std::string_view version, const SyncTimes& times = {},
                                       const std::function<bool()>& stop = {});

}  // namespace zarn::cli::update
