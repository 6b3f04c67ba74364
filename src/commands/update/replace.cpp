/*
 * Checks a staged pair of programs by running them, then moves them over the installed ones. Both
 * files must report the expected version before either installed file is touched. The renames
 * follow in a fixed order, with a hard link left in the staging directory as a record of progress.
 * A later run compares that link with the installed file to decide whether an interrupted update
 * should be completed or its leftovers merely aged out.
 */
#include "commands/update/replace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commands/update/files.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/runtime/process.hpp"

namespace zarn::cli::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The staging directory's hard link to the new `zarn-command`, made before it is renamed into place: after a kill
// it tells whether the installed file is already the new one (same inode).
constexpr std::string_view kCommandLink = "zarn-command.installed";

struct ProbeOutcome {
  bool exited_zero = false;
  bool timed_out = false;
  std::string out;
};

// Reads the child's output until end of file or the deadline, then reaps it. A timeout or a bad
// exit is reported in the outcome; the error value is kept for a program that could not be
// started.
std::expected<ProbeOutcome, Error> run_probe(const fs::path& program) {
  // A group of its own, so that the time-out also ends what it started. The release tokens are for the release
  // API only, never for the program being probed.
  auto child = rt::process::spawn({.program = program.string(),
                                   .args = {"--version"},
                                   .env = rt::process::current_environment({"GH_TOKEN", "GITHUB_TOKEN"}),
                                   .own_group = true,
                                   .out = rt::process::Stdio::Pipe});
  if (!child) return std::unexpected(Error(child.error().message()));
  const pid_t pid = child->pid;
  const int out_fd = child->out.get();

  ProbeOutcome outcome;
  const auto deadline = Clock::now() + kProbeTimeout;
  char buf[4096];
  for (;;) {
    // Worked out afresh on each round against a fixed deadline, so a program that keeps printing
    // small pieces cannot extend its time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{.fd = out_fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out or failed goes back to the top, where the deadline check ends the
    // loop.
    if (ready <= 0) continue;
    const ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read but dropped, so the child does not block on a full pipe. With
    // 65,000 bytes stored and 4,096 read, room is 536 and only that many are kept; after that room
    // is 0.
    const std::size_t room = kProbeOutputBytes - std::min(kProbeOutputBytes, outcome.out.size());
    outcome.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  child->out.reset();
  // The whole group, so that nothing it started outlives the probe; before the leader is reaped, while its id
  // still names this group.
  if (outcome.timed_out) rt::process::kill_group(pid, SIGKILL);
  const int status = rt::process::wait(pid).value_or(-1);  // a failed wait is no success
  outcome.exited_zero = !outcome.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

bool older_than(const fs::path& p, std::chrono::hours age) {
  struct stat st{};
  // An entry that cannot be examined counts as young, so the caller leaves it alone. lstat gives a
  // link's own age, not its target's.
  if (::lstat(p.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - mtime > age;
}

// Device and inode together identify a file, and a rename within one file system keeps both. A
// missing file on either side gives false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Flushes the directory's entries, so that links and renames made in it survive a power loss. This
// is best effort: failures are not reported.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Tokens are split at white space, and those that are no version are skipped: "zarn v1.4.0" gives
// "1.4.0". The same version printed twice is accepted, while "1.4.0 1.5.0" is an error.
std::expected<std::optional<std::string>, Error> reported_version(std::string_view output) {
  std::optional<core::SemVer> first;
  std::optional<std::string> shown;
  std::size_t at = 0;
  while (at < output.size()) {
    const auto start = output.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(output.find_first_of(" \t\r\n\v\f", start), output.size());
    std::string_view token = output.substr(start, end - start);
    at = end;
    if (token.starts_with('v')) token.remove_prefix(1);
    const auto version = core::parse_semver(token);
    if (!version) continue;
    if (!first) {
      first = version;
      shown = std::string(token);
    } else if (*version != *first) {
      return std::unexpected(Error("downloaded binary reports ambiguous versions"));
    }
  }
  return shown;
}

std::expected<void, Error> probe_version(const fs::path& program, std::string_view expected_text) {
  std::string_view trimmed = expected_text;
  if (trimmed.starts_with('v')) trimmed.remove_prefix(1);
  // The expected text is parsed before anything runs, so a malformed release version is reported
  // as such and not blamed on the binary.
  const auto expected = core::parse_semver(trimmed);
  if (!expected) {
    return std::unexpected(Error::caused_by("invalid expected release version", Error(std::string(expected_text))));
  }
  auto outcome = run_probe(program);
  if (!outcome) return std::unexpected(Error::caused_by("failed to run downloaded binary", std::move(outcome).error()));
  if (outcome->timed_out) {
    return std::unexpected(Error::caused_by(
        "failed to run downloaded binary",
        Error("`--version` did not finish within " + std::to_string(kProbeTimeout.count()) + "s")));
  }
  if (!outcome->exited_zero) {
    return std::unexpected(Error("downloaded binary failed --version check (corrupted or wrong platform)"));
  }
  auto reported = reported_version(outcome->out);
  if (!reported) return std::unexpected(std::move(reported).error());
  // Parsed versions are compared, not their text. An output with no version at all fails here too
  // and is shown as 'unavailable'.
  if (!*reported || core::parse_semver(**reported) != expected) {
    return std::unexpected(Error("downloaded binary reports version '" + reported->value_or("unavailable") +
                                 "', expected '" + std::string(trimmed) + "'"));
  }
  return {};
}

std::expected<void, Error> verify_and_replace_binary(const fs::path& staging, const fs::path& dir,
                                                     std::string_view expected) {
  const fs::path command = staging / kCommandName;
  const fs::path front = staging / kFrontName;
  for (const fs::path& file : {command, front}) {
    if (::chmod(file.c_str(), 0755) != 0) return std::unexpected(Error("failed to make downloaded binary executable"));
  }
  // Both probes finish before the first rename, so a bad file in either place leaves the
  // installation as it was. They need the execute bit set above.
  for (const fs::path& file : {command, front}) {
    if (auto ok = probe_version(file, expected); !ok) return std::unexpected(std::move(ok).error());
  }
  // Reads errno, so it must be called straight after the failing call.
  const auto failed = [](const char* what) {
    return std::unexpected(Error::caused_by("failed to replace current executable", Error(what + std::string(": ") + std::strerror(errno))));
  };
  // The link has to exist before the rename below takes the staged name away; from then on it is
  // the staging directory's only reference to the new file's inode.
  if (::link(command.c_str(), (staging / kCommandLink).c_str()) != 0) return failed("link");
  // Makes the link durable before the first rename, so recovery can find it after a crash.
  sync_directory(staging);
  if (::rename(command.c_str(), (dir / kCommandName).c_str()) != 0) return failed(kCommandName.data());
  if (::rename(front.c_str(), (dir / kFrontName).c_str()) != 0) return failed(kFrontName.data());
  sync_directory(dir);
  return {};
}

void recover_interrupted_update(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kUpdateEntryPrefix)) continue;
    const fs::path link = entry / kCommandLink;
    const fs::path front = entry / kFrontName;
    std::error_code e;
    // True only between the renames. Before the first one, the installed `zarn-command` has
    // another inode than the link; after the second, the staged front is gone. Both of those cases
    // fall through to the age rule.
    if (it->is_directory(e) && !it->is_symlink(e) && same_file(link, dir / kCommandName) && fs::is_regular_file(front, e)) {
      // Killed between the two renames: the new `zarn-command` is in place, its front is not yet.
      if (::rename(front.c_str(), (dir / kFrontName).c_str()) == 0) {
        sync_directory(dir);
        fs::remove_all(entry, e);
      }
      // Also reached when the rename failed: the entry is then kept whatever its age, because it
      // still holds the front that matches the installed command.
      continue;
    }
    // Younger entries may belong to an update running now.
    if (older_than(entry, kStaleEntryAge)) fs::remove_all(entry, e);
  }
}

}  // namespace zarn::cli::update
