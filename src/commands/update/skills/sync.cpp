/*
 * Downloads a version's install script to a private temporary file, checks its digest and runs it
 * with `sh`. sync_skills fixes the order: the deadline starts, the file is created,
 * download_script fills it, verify_script compares it, and run_script executes it only after that.
 * The `stop` callback is passed down to the waits on child processes, and a child that is still
 * running is killed before the file goes. Failures come back as an Error, with the end of the
 * script's standard error as context once it has been started.
 */
#include "commands/update/skills/sync.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "build_info.hpp"
#include "commands/update/download.hpp"
#include "infra/sha256.hpp"
#include "commands/update/files.hpp"
#include "commands/update/release.hpp"
#include "console/lines.hpp"
#include "infra/process/child_run.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/runtime/process.hpp"
#include "zarn/sdk/model_assets.hpp"

#ifndef ZARN_SKILLS_SCRIPT_SHA256
#define ZARN_SKILLS_SCRIPT_SHA256 ""
#endif

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;
namespace proc = rt::process;
using process::Clock;

constexpr std::string_view kScriptName = "install-skills.sh";
constexpr std::size_t kSummaryLines = 5;
// The release tokens are for the release API only: neither the download tools nor the script get them.
const std::vector<std::string_view> kTokenNames{"GH_TOKEN", "GITHUB_TOKEN"};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  // The separator depends on whether anything has been written yet, so {"a", "b"} with ", " gives
  // "a, b" and an empty list gives an empty string.
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// "zarn-skills-XXXXXX" (mode 0600) in the system temporary directory, removed when the owner goes away.
class ScriptFile {
 public:
  static std::expected<ScriptFile, Error> create() {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Error(ec.message()));
    std::string name = (dir / "zarn-skills-XXXXXX").string();
    // mkstemp creates the file under a name that did not exist, readable by this user only. The
    // descriptor is closed at once because the download tools write to the file by its path.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected(Error(std::error_code(errno, std::generic_category()).message()));
    ::close(fd);
    return ScriptFile(fs::path(name));
  }
  // The source's path is emptied so that its destructor removes nothing; otherwise returning the
  // object from create() could delete the file its new owner is about to use.
  ScriptFile(ScriptFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScriptFile& operator=(ScriptFile&&) = delete;
  ~ScriptFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScriptFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct Downloader {
  const char* name;
  std::vector<std::string> args;
};

// How one download tool ended: none on success, else its message and whether it could not even start.
struct ToolFailure {
  std::string message;
  // download_script gives the advice to install a tool only when this is true for every tool it
  // tried.
  bool not_started = false;
};

constexpr std::string_view kInterrupted = "interrupted with Ctrl+C";
Error interrupted(std::string_view what) { return Error(fmt::format("{}{}", kInterrupted, what)); }

// Runs one tool to its end and turns each way of failing into a message. There is no deadline of
// its own here: the time limits are in the tools' arguments, and `stop` can end the wait early.
std::optional<ToolFailure> run_downloader(const Downloader& tool, const std::function<bool()>& stop) {
  auto child = proc::spawn({.program = tool.name, .args = tool.args, .env = proc::current_environment(kTokenNames)});
  if (!child) return ToolFailure{std::string(tool.name) + " not usable: " + child.error().message(), true};
  auto waited = process::wait_until(child->pid, Clock::time_point::max(), stop);
  // wait_until gives an error, an empty optional, or the wait status. With the latest possible
  // time as deadline, empty means that `stop` asked for the end. The child is then killed and also
  // waited for, so that no zombie is left and nothing writes to the script file any more.
  if (waited && !*waited) {
    (void)proc::kill(child->pid, SIGKILL);
    (void)proc::wait(child->pid);
    return ToolFailure{fmt::format("{}", kInterrupted)};
  }
  const auto status = waited ? std::expected<int, std::error_code>(**waited) : std::unexpected(waited.error());
  if (!status) return ToolFailure{std::string(tool.name) + " not usable: " + status.error().message(), false};
  // Checked before WEXITSTATUS, which has a meaning only for a process that exited normally.
  if (WIFSIGNALED(*status)) return ToolFailure{std::string(tool.name) + " was terminated by a signal"};
  if (WEXITSTATUS(*status) != 0) {
    return ToolFailure{std::string(tool.name) + " exited with status " + std::to_string(WEXITSTATUS(*status))};
  }
  return std::nullopt;
}

std::expected<void, Error> download_script(const std::string& url, const fs::path& file,
                                           const std::function<bool()>& stop) {
  const std::string out = file.string();
  // With -f curl fails on an HTTP error instead of saving the error page, which lets wget have its
  // turn. Both tools write to the same path from its start, so wget replaces what a broken curl
  // download left. curl's limit is for the whole transfer, wget's for each phase of its single
  // try.
  const Downloader tools[] = {
      {"curl", {"-fsSL", "--max-time", "30", url, "-o", out}},
      {"wget", {"-q", "-O", out, "--timeout", "30", "--tries=1", url}},
  };
  std::vector<std::string> messages;
  bool none_started = true;
  for (const Downloader& tool : tools) {
    const auto failure = run_downloader(tool, stop);
    if (!failure) return {};
    // Asked before the next tool is tried; otherwise Ctrl+C during curl would merely start wget.
    if (stop && stop()) return std::unexpected(interrupted(" while downloading " + url));
    messages.push_back(failure->message);
    none_started = none_started && failure->not_started;
  }
  // If curl is missing and wget exits with status 8, `none_started` is false and the hint is about
  // the release, since a tool was there to do the work.
  const std::string hint = none_started ? "; install curl or wget and retry"
                                        : "; if this version has no published release yet, it has no install-skills.sh";
  return std::unexpected(Error("failed to download install-skills.sh from " + url + ": " + joined(messages, ", ") + hint));
}

// Nothing runs that does not match the digest the release (or the build) gives for it.
std::expected<void, Error> verify_script(const fs::path& file, const std::string& url, std::string_view version) {
  auto expected = expected_script_digest(version);
  // Without an expected digest the script is refused, not run unchecked, so an unreachable release
  // API stops the sync here too unless the digest is pinned.
  if (!expected) {
    return std::unexpected(Error::caused_by(
        fmt::format("cannot verify {} from {}, not running it: no expected SHA-256 digest", kScriptName, url),
        std::move(expected).error()));
  }
  auto computed = sha256_file(file);
  if (!computed) return std::unexpected(std::move(computed).error());
  // Hex digests may be written in either case: "AB12" and "ab12" are the same value.
  if (!infra::equal_ignoring_ascii_case(*expected, *computed)) {
    return std::unexpected(Error(fmt::format("{} from {} failed verification, not running it: sha256 expected {}, got {}",
                                             kScriptName, url, *expected, *computed)));
  }
  return {};
}

std::vector<std::string> script_environment(std::string_view version) {
  std::vector<std::string_view> dropped = kTokenNames;
  // Inherited values of these two are dropped before the new ones are added, because with
  // duplicates in an environment it is up to the reader which one counts.
  dropped.insert(dropped.end(), {"VERSION", "GITHUB_REPO"});
  auto env = proc::current_environment(dropped);
  env.push_back("VERSION=" + std::string(version));
  env.push_back("GITHUB_REPO=" + release_repository());
  return env;
}

// The last lines of what the script wrote to standard error, control characters shown as \xNN.
std::string stderr_summary(const std::optional<std::string>& text) {
  // A pipe that never closed (no text) and a script that wrote nothing give the same placeholder,
  // so the error context is never blank.
  std::string tail = text ? process::last_lines(*text, kSummaryLines) : std::string();
  if (tail.empty()) return "no output captured from install-skills.sh";
  return console::escape_control_chars(tail);
}

std::string seconds_text(std::chrono::milliseconds d) {
  // duration_cast cuts off fractions: 120000 ms gives "120s" and 1500 ms gives "1s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Runs the checked script and reports how it ended.
std::expected<void, Error> run_script(const fs::path& file, std::string_view version, Clock::time_point deadline,
                                      const SyncTimes& times, const std::function<bool()>& stop) {
  // The group of its own is what lets clean_up_group reach processes the script started, not just
  // `sh`. Only standard error is piped, for the summary in error messages.
  auto child = proc::spawn({.program = "sh",
                            .args = {file.string()},
                            .env = script_environment(version),
                            .own_group = true,
                            .err = proc::Stdio::Pipe});
  if (!child) return std::unexpected(Error(child.error().message()));
  const pid_t pid = child->pid;
  process::StderrTail tail(std::move(child->err));
  // Adds cleanup problems as context around the main error; with none, the error passes through
  // unchanged.
  const auto with_problems = [](Error e, std::string_view what, const std::vector<std::string>& problems) {
    if (problems.empty()) return e;
    return std::move(e).context(std::string(what) + ": " + joined(problems, "; "));
  };

  const auto status = process::wait_until(pid, deadline, stop);
  // An empty result means either `stop` or the deadline, so `stop` is asked again to tell them
  // apart. If both apply, the interruption is reported.
  if (status && !*status && stop && stop()) {
    // The script and everything it started go, and are waited for, before the script file is removed.
    const auto problems = process::clean_up_group(pid, false, times.cleanup);
    const auto text = tail.collect(times.collect);
    Error e = with_problems(interrupted("; install-skills.sh was ended with its process group"),
                            "process cleanup failed", problems);
    return std::unexpected(std::move(e).context(stderr_summary(text)));
  }
  if (!status) {
    const auto problems = process::clean_up_group(pid, false, times.cleanup);
    const auto text = tail.collect(times.collect);
    Error e = with_problems(Error(status.error().message()), "failed while waiting for install-skills.sh", problems);
    return std::unexpected(std::move(e).context(stderr_summary(text)));
  }
  if (!*status) {
    auto problems = process::clean_up_group(pid, false, times.cleanup);
    const auto text = tail.collect(times.collect);
    if (!text) problems.push_back("stderr did not close before the cleanup deadline");
    // The message names the budget of the whole sync, not the script's share: if the download took
    // 20 s of 120 s, the script was ended after about 100 s and the text still says 120s.
    Error e = with_problems(Error("install-skills.sh timed out after " + seconds_text(times.deadline)),
                            "process cleanup failed", problems);
    return std::unexpected(std::move(e).context(stderr_summary(text)));
  }
  const int exit = **status;
  // The script's exit does not close the pipe by itself: a background process it started inherits
  // the write end and can keep it open.
  auto text = tail.collect(times.collect);
  if (!text) {
    // Descendants still hold the pipe: end the group, then give the pipe a second chance to close.
    const auto problems = process::clean_up_group(pid, true, times.cleanup);
    text = tail.collect(times.collect);
    // A zero exit is a success even when descendants had to be ended, and cleanup problems are
    // then not reported.
    if (proc::exited_zero(exit)) return {};
    Error e = with_problems(
        Error("install-skills.sh exited with " + proc::exit_status_text(exit) + " but left descendants holding stderr open"),
        "install-skills.sh cleanup failed", problems);
    return std::unexpected(std::move(e).context(stderr_summary(text)));
  }
  if (proc::exited_zero(exit)) return {};
  return std::unexpected(Error("install-skills.sh exited with " + proc::exit_status_text(exit)).context(stderr_summary(text)));
}

}  // namespace

std::string install_script_url(std::string_view version) {
  // Trailing slashes are stripped so that exactly one joins the parts: base "B//", repository "R"
  // and version "1.2.0" give "B/R/v1.2.0/scripts/install-skills.sh".
  std::string base = sdk::model_assets::model_asset_settings().raw_base;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + release_repository() + "/v" + std::string(version) + "/scripts/" + std::string(kScriptName);
}

std::expected<std::string, Error> expected_script_digest(std::string_view version) {
  constexpr std::string_view pinned = ZARN_SKILLS_SCRIPT_SHA256;
  // A pinned digest describes one script, so it applies only when the requested version is the
  // build's own. After an upgrade the target is another version and its digest comes from the
  // release.
  if (!pinned.empty() && version == build_info().version) return std::string(pinned);
  const std::string url =
      release_api_base() + "/repos/" + release_repository() + "/releases/tags/v" + std::string(version);
  auto body = release_api_get(url, std::chrono::seconds(10));
  if (!body) return std::unexpected(std::move(body).error());
  auto release = core::schemas::from_json_text<LatestRelease>(*body);
  if (!release) {
    return std::unexpected(Error::caused_by("failed to parse GitHub release response", Error(release.error().to_string())));
  }
  for (const ReleaseAsset& asset : release->assets) {
    // The first asset with the script's name decides: if its digest cannot be read, the lookup
    // fails and no later asset is tried.
    if (asset.name != kScriptName) continue;
    auto hex = sha256_hex_of(asset.digest);
    if (!hex) return std::unexpected(std::move(hex).error());
    return std::string(*hex);
  }
  return std::unexpected(Error("release v" + std::string(version) + " has no asset named '" + std::string(kScriptName) + "'"));
}

std::expected<void, Error> sync_skills(std::string_view version, const SyncTimes& times,
                                       const std::function<bool()>& stop) {
  const std::string url = install_script_url(version);
  // Taken before the download so that its time counts against the script's. The download is not
  // cut short by it; the check after download_script catches a budget already used up.
  const auto deadline = Clock::now() + times.deadline;
  // This object has to outlive run_script, since its destructor removes the file on every return
  // path.
  auto file = ScriptFile::create();
  if (!file) return std::unexpected(std::move(file).error());
  if (auto ok = download_script(url, file->path(), stop); !ok) return ok;
  if (Clock::now() >= deadline) {
    return std::unexpected(Error("skills sync deadline exhausted during download; install-skills.sh was not started"));
  }
  if (auto ok = verify_script(file->path(), url, version); !ok) return ok;
  // The digest lookup can take a network request that does not watch `stop`, so a Ctrl+C pressed
  // meanwhile is noticed here, before anything is executed.
  if (stop && stop()) return std::unexpected(interrupted("; install-skills.sh was not started"));
  return run_script(file->path(), version, deadline, times, stop);
}

}  // namespace zarn::cli::update
