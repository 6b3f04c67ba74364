#pragma once
// Ctrl+C in a bundle export or import, and what a killed one left behind.
//
//   bundle_run::request_stop();                        // the command's watch, on the first press
//   if (auto ok = bundle_run::checkpoint("copy"); !ok) return ok;   // a step boundary: stops there
//   bundle_run::force_exit(130, line);                 // on the second press
//
// A requested stop ends the run at its next step boundary (between extracted files, between the 64 KiB slices of
// a copy, before the install's renames), as any failure ends it, so the run's own guards remove what it made. Once
// the install's journal has committed (or an export's file is in place), mark_committed says so and the boundaries
// no longer fail: the run ends as after. force_exit waits only briefly for the run to reach a boundary, lets a
// commit's renames finish (a critical section is never cut), removes every temporary path the run has registered,
// rolls an install's tree back from its journal, and ends the process.
//
// Temporary paths carry the process id, so that sweep_dead_temp_paths can remove those of processes that no longer
// exist (killed with SIGKILL): private calibration data stays in the temporary directory no longer than the next run.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk::bundle_run {

// Internal "interrupted by Ctrl+C".
SdkError interrupted_error();
bool is_interrupted(const SdkError& e);

void request_stop();
bool stop_requested();
void mark_committed();
bool committed();

// A step boundary: interrupted_error() when a stop was asked and nothing is committed yet. Once force_exit has
// begun, the calling thread stays here until the process ends.
//
// Test-only switch: ZARN_TEST_BUNDLE_PAUSE=<step> pauses at the first boundary of that name, with "paused at <step>"
// on standard error, until a stop is asked; "<step>,hold" pauses until force_exit. Tests use it to press Ctrl+C at
// a chosen step.
std::expected<void, SdkError> checkpoint(std::string_view step);

// Renames that must happen together (an install's commit, an export's publish): force_exit waits for the section
// to end (briefly) and never removes paths while it runs; none begins once force_exit has.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};

// A temporary file or directory of the run, registered before it is made; false once force_exit has begun (the
// caller then makes nothing).
bool track(const std::filesystem::path& path);
// A copy of what the install replaces (a backup): removed by force_exit, with its parent when that is left empty,
// only while nothing is committed; after the commit it holds the only copy of what was replaced.
bool track_until_commit(const std::filesystem::path& path);
// Forgets a path of either kind.
void untrack(const std::filesystem::path& path);
// A user's tree that an install is preparing: force_exit rolls it back from its journal.
void track_install(const std::filesystem::path& base);
void untrack_install(const std::filesystem::path& base);
// Run by force_exit after the paths are gone, newest first (a user made for the import removed again). Removed by
// the returned id.
int on_force_exit(std::function<void()> undo);
void drop_force_exit(int id);

// Cleans up as above, prints `line(committed())` and a line break on standard error, and ends with `code`; within
// half a second whatever the run is doing.
[[noreturn]] void force_exit(int code, const std::function<std::string(bool committed)>& line);

// "{pid}-" for the names of temporary paths: "zarn-user-data-{pid}-{hex}", ".tmp-zarn-{pid}-{6}.zip".
std::string pid_tag();
// Removes from `dir` the staging directories and copies named as above whose process no longer exists; only the
// caller's own, never through a link.
void sweep_dead_temp_paths(const std::filesystem::path& dir);

}  // namespace zarn::sdk::bundle_run
