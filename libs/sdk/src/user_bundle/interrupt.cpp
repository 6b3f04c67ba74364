// Ctrl+C's two presses in a bundle run, and the sweep of what killed runs left in the temporary directory.
#include "zarn/sdk/user_bundle/interrupt.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "user_bundle/install.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::sdk::bundle_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kInterrupted = "interrupted by Ctrl+C";
// Within the half second a second press allows: a commit's renames take milliseconds, a boundary comes at least
// every 64 KiB.
constexpr auto kBoundaryWait = 250ms;
constexpr auto kCriticalWait = 150ms;

// One mutex, `m`, guards every field here. `temps` are removed by any forced exit that found no
// critical section open, `until_commit` only when nothing has been committed yet, and `installs`
// are handed to recover_install. `critical` and `parked` count threads, and `cv` is signalled when
// a critical section closes or a thread parks, the two events force_exit waits for.
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::set<fs::path> temps;
  std::set<fs::path> until_commit;
  std::set<fs::path> installs;
  std::map<int, std::function<void()>> undo;
  int next_undo = 0;
  int critical = 0;
  int parked = 0;
};

State& state() {
  static auto* s = new State;  // live to the end: force_exit may run while statics are destroyed
  return *s;
}

// `g_stop` asks the run to end at its next checkpoint, while `g_forcing` means force_exit has
// taken over. The latter is set with the state's mutex held, so a registration that checks it
// under the same mutex either lands before force_exit copies the sets or is turned away.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_forcing{false};
std::atomic<bool> g_committed{false};

// A write may take only part of the text, so the rest is offered again. An interrupted call is
// retried, and any other failure drops the remainder, since there is nowhere left to report it.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The count is raised and the mutex released before the endless sleep, so force_exit can wake and
// take the mutex again. A parked thread makes no further changes to files while the cleanup runs.
[[noreturn]] void park() {
  {
    std::lock_guard lock(state().m);
    ++state().parked;
  }
  state().cv.notify_all();
  for (;;) std::this_thread::sleep_for(1h);
}

// The test-only pause of checkpoint (see the header).
struct Pause {
  std::string step;
  bool hold = false;
};

const std::optional<Pause>& pause_switch() {
  static const std::optional<Pause> pause = []() -> std::optional<Pause> {
    const char* value = std::getenv("ZARN_TEST_BUNDLE_PAUSE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string_view text(value);
    Pause p;
    // For example "copy,hold" gives the step "copy" with `hold` set; the 5 removed characters are
    // ",hold".
    if (text.ends_with(",hold")) {
      p.hold = true;
      text.remove_suffix(5);
    }
    p.step = std::string(text);
    return p;
  }();
  return pause;
}

void test_pause(std::string_view step) {
  static std::atomic<bool> used{false};
  const auto& pause = pause_switch();
  // The exchange stands last, so that only a matching step uses up the single pause of the
  // process.
  if (!pause || pause->step != step || used.exchange(true)) return;
  write_stderr(fmt::format("paused at {}\n", step));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Without `hold` a first stop request ends the pause; with it only a forced exit does, or the
    // 60 second deadline.
    if (g_forcing.load() || (!pause->hold && g_stop.load())) return;
    std::this_thread::sleep_for(5ms);
  }
}

void remove_path(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // removes links as links
}

// The pid in "<prefix><pid>-<rest>", when the name has that shape.
std::optional<pid_t> tagged_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "41-ab" yields 41, while "41" and "41x-ab" are refused because a dash must follow the digits
  // directly. Zero and negative numbers are refused too, since kill would take them to mean
  // process groups.
  if (r.ec != std::errc() || pid <= 0 || r.ptr == name.data() + name.size() || *r.ptr != '-') return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only tests for existence. A process of another user fails with
// EPERM and still counts as alive.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

SdkError interrupted_error() { return SdkError::internal(std::string(kInterrupted)); }
bool is_interrupted(const SdkError& e) { return e.kind == SdkError::Kind::Internal && e.text == kInterrupted; }

void request_stop() { g_stop.store(true); }
bool stop_requested() { return g_stop.load(); }
void mark_committed() { g_committed.store(true); }
bool committed() { return g_committed.load(); }

std::expected<void, SdkError> checkpoint(std::string_view step) {
  test_pause(step);
  if (g_forcing.load()) park();
  // Once the commit is marked, a stop request no longer turns into an error, and the remaining
  // steps run to their end.
  if (g_stop.load() && !g_committed.load()) return std::unexpected(interrupted_error());
  return {};
}

CriticalSection::CriticalSection() {
  std::unique_lock lock(state().m);
  if (g_forcing.load()) {
    // park takes the same mutex, which is not recursive, so it must be released first.
    lock.unlock();
    park();
  }
  ++state().critical;
}

CriticalSection::~CriticalSection() {
  {
    std::lock_guard lock(state().m);
    --state().critical;
  }
  state().cv.notify_all();
}

// False means a forced exit has begun and the path was not registered, so the cleanup will not
// know of it.
bool track(const fs::path& path) {
  std::lock_guard lock(state().m);
  if (g_forcing.load()) return false;
  state().temps.insert(path);
  return true;
}

bool track_until_commit(const fs::path& path) {
  std::lock_guard lock(state().m);
  if (g_forcing.load()) return false;
  state().until_commit.insert(path);
  return true;
}

void untrack(const fs::path& path) {
  std::lock_guard lock(state().m);
  state().temps.erase(path);
  state().until_commit.erase(path);
}

void track_install(const fs::path& base) {
  std::lock_guard lock(state().m);
  state().installs.insert(base);
}

void untrack_install(const fs::path& base) {
  std::lock_guard lock(state().m);
  state().installs.erase(base);
}

// Ids only grow, so the map's key order is the order of registration. The caller keeps the id to
// withdraw the action with drop_force_exit.
int on_force_exit(std::function<void()> undo) {
  std::lock_guard lock(state().m);
  const int id = state().next_undo++;
  state().undo.emplace(id, std::move(undo));
  return id;
}

void drop_force_exit(int id) {
  std::lock_guard lock(state().m);
  state().undo.erase(id);
}

void force_exit(int code, const std::function<std::string(bool committed)>& line) {
  State& s = state();
  std::set<fs::path> temps, until_commit, installs;
  std::map<int, std::function<void()>> undo;
  bool cut = false;
  {
    std::unique_lock lock(s.m);
    g_forcing.store(true);
    // Both waits release the mutex, which lets park and the CriticalSection destructor update
    // their counts. The first wants a thread stopped at a boundary and no critical section open;
    // the second returns at once if none is open. At the longest they take 250 + 150 = 400 ms.
    s.cv.wait_for(lock, kBoundaryWait, [&] { return s.parked > 0 && s.critical == 0; });
    s.cv.wait_for(lock, kCriticalWait, [&] { return s.critical == 0; });
    cut = s.critical > 0;
    // Working on copies lets the removals below run without the mutex held.
    temps = s.temps;
    until_commit = s.until_commit;
    installs = s.installs;
    undo = s.undo;
  }
  // Renames still under way: what is registered may be the operator's file moved aside, so it stays.
  if (!cut) {
    for (const auto& p : temps) remove_path(p);
    if (!g_committed.load()) {
      for (const auto& p : until_commit) {
        remove_path(p);
        ::rmdir(p.parent_path().c_str());  // only when empty
      }
    }
    for (const auto& base : installs) (void)recover_install(base);
    // Newest first, so that an action which built on an earlier one is undone before it.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) it->second();
  }
  write_stderr(line(g_committed.load()) + "\n");
  rt::exit_now(code);
}

std::string pid_tag() { return fmt::format("{}-", ::getpid()); }

void sweep_dead_temp_paths(const fs::path& dir) {
  std::error_code ec;
  const pid_t self = ::getpid();
  // An error while opening or advancing ends the sweep quietly; what is left stays for a later
  // one.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "zarn-user-data-77-x" is expected to be a directory and ".tmp-zarn-77-x.zip" a regular file,
    // both belonging to process 77.
    auto pid = tagged_pid(name, "zarn-user-data-");
    bool directory = true;
    if (!pid) {
      pid = name.ends_with(".zip") ? tagged_pid(name, ".tmp-zarn-") : std::nullopt;
      directory = false;
    }
    if (!pid || *pid == self || !process_gone(*pid)) continue;
    struct stat st {};
    // lstat describes a link itself, so a link bearing a matching name fails both type tests below
    // and is left alone, as are entries owned by another user.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (directory && S_ISDIR(st.st_mode)) remove_path(it->path());
    if (!directory && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

}  // namespace zarn::sdk::bundle_run
