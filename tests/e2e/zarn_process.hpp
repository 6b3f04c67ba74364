#pragma once
// Runs the zarn binary in a home of its own: a temporary HOME and log directory, an environment that holds
// nothing else of the caller's but a sanitized build's settings, stdin from /dev/null, and SIGPIPE at its default
// (a test runner may ignore it, and an ignored signal would be inherited).

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarn/testkit/wait.hpp"

namespace zarn::e2e {

struct Outcome {
  int code = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

// In one read: a character at a time, the update tests' hashes of the installed programs (200 MB each in a
// sanitized build) took minutes.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// A zarn process started in the background, its two streams going to files.
class Running {
 public:
  Running(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Running(Running&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(o.out_), err_(o.err_) {}
  Running(const Running&) = delete;
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Polls until standard error holds `text`; false when the time is up or the process has ended.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    return testkit::wait_for_text([this] { return err(); }, text, 1, timeout, std::chrono::milliseconds(20));
  }
  // The same for standard output.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
    return testkit::wait_for_text([this] { return out(); }, text, 1, timeout, std::chrono::milliseconds(20));
  }
  // The exit status, or 128 + the signal that ended the process.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
  std::filesystem::path out_, err_;
};

// A zarn process on a pseudo-terminal of 100 columns: standard input and standard error on it, and standard
// output too when asked (otherwise captured in a file). The test types keys and reads what is drawn.
class OnTerminal {
 public:
  OnTerminal(pid_t pid, int master, std::filesystem::path out) : pid_(pid), master_(master), out_(std::move(out)) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(m_);
          screen_.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // EIO once the child's side is closed
        }
      }
    });
  }
  OnTerminal(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }

  void type(const std::string& keys) const { (void)!::write(master_, keys.data(), keys.size()); }
  // The terminal is not the process's controlling one, so Ctrl+C outside raw mode is sent as the signal.
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits (at most 5 s) until the screen shows `text` `count` times.
  bool wait_for(const std::string& text, std::size_t count = 1) const {
    return testkit::wait_for_text([this] { return screen(); }, text, count, std::chrono::seconds(5));
  }
  std::string screen() const {
    std::lock_guard lock(m_);
    return screen_;
  }
  // Standard output when it went to a file.
  std::string out() const { return read_file(out_); }
  // The terminal's settings now (the master side reads those of the terminal).
  std::optional<termios> settings() const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return std::nullopt;
    return t;
  }
  // The exit status (128 + the signal that ended it), with everything drawn read.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
  int master_;
  std::filesystem::path out_;
  std::thread reader_;
  mutable std::mutex m_;
  std::string screen_;
};

class ZarnHome {
 public:
  ZarnHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("zarn-e2e-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(rd()));
    std::filesystem::create_directories(home());
    // The publish/subscribe sessions of one home find only each other, never another test's.
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", home().string()},
            {"ZARN_LOGS_DIR", logs().string()},
            {"ZARN_TELEMETRY_NO_UPLOAD", "1"},
            // On a terminal the start-up check would look up the release host; its tests give it one on loopback.
            {"ZARN_NO_UPDATE_CHECK", "1"},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    // A sanitized build's settings, so that the programs' reports go where the run collects them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }
  ~ZarnHome() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  ZarnHome(const ZarnHome&) = delete;
  ZarnHome& operator=(const ZarnHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  // Sets (or, with an empty optional, removes) a variable for later runs.
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (value) env_[name] = *value;
    else env_.erase(name);
  }

  // zarn with these arguments; its two streams captured apart.
  Outcome run(const std::vector<std::string>& args) const { return run_program(zarn_argv(args)); }

  // The zarn program at another path (a copy, a link) with these arguments.
  Outcome run_at(const std::filesystem::path& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  // zarn writing its standard output into a pipe whose reader has already gone.
  Outcome run_into_closed_pipe(const std::vector<std::string>& args) const {
    int fds[2];
    if (pipe(fds) != 0) return {};
    ::close(fds[0]);
    const auto err = root_ / "stderr";
    Outcome r;
    r.code = spawn_program(zarn_argv(args), [&](posix_spawn_file_actions_t* a) {
      posix_spawn_file_actions_adddup2(a, fds[1], 1);
      posix_spawn_file_actions_addclose(a, fds[1]);
      posix_spawn_file_actions_addopen(a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    ::close(fds[1]);
    r.err = read_file(err);
    return r;
  }

  // zarn with its standard error on a pseudo-terminal of 100 columns (what a person at a terminal sees there),
  // its standard output captured.
  Outcome run_on_terminal(const std::vector<std::string>& args) const {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 100;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {};
    Outcome r;
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) r.err.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the child's side is closed
      }
    });
    const auto out = root_ / "stdout";
    r.code = spawn_program(
        zarn_argv(args),
        [&](posix_spawn_file_actions_t* a) {
          posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          posix_spawn_file_actions_adddup2(a, slave, 2);
          posix_spawn_file_actions_addclose(a, master);
        },
        [&] { ::close(slave); });
    reader.join();
    ::close(master);
    r.out = read_file(out);
    return r;
  }

  // zarn at a terminal that the test types into; see OnTerminal.
  std::unique_ptr<OnTerminal> start_on_terminal(const std::vector<std::string>& args, bool stdout_on_terminal) const {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 100;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return nullptr;
    const auto out = root_ / "terminal-stdout";
    const pid_t pid = spawn_only(zarn_argv(args), [&](posix_spawn_file_actions_t* a) {
      posix_spawn_file_actions_adddup2(a, slave, 0);
      if (stdout_on_terminal) posix_spawn_file_actions_adddup2(a, slave, 1);
      else posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(a, slave, 2);
      posix_spawn_file_actions_addclose(a, master);
    });
    ::close(slave);
    if (pid <= 0) {
      ::close(master);
      return nullptr;
    }
    return std::make_unique<OnTerminal>(pid, master, out);
  }

  // zarn with these arguments, not waited for.
  Running start(const std::vector<std::string>& args) const {
    const auto out = root_ / "bg-stdout", err = root_ / "bg-stderr";
    const pid_t pid = spawn_only(zarn_argv(args), [&](posix_spawn_file_actions_t* a) {
      posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    return Running(pid, out, err);
  }

  // Another program (a test helper) in the same environment, not waited for; its streams go to files named
  // after `tag`, so that several can run at once.
  Running start_program(const std::vector<std::string>& argv, const std::string& tag) const {
    const auto out = root_ / (tag + "-stdout"), err = root_ / (tag + "-stderr");
    const pid_t pid = spawn_only(argv, [&](posix_spawn_file_actions_t* a) {
      posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    return Running(pid, out, err);
  }

  // A command line run by bash in the same environment, where "$ZARN" names the binary.
  Outcome shell(const std::string& line) const { return run_program({"/bin/bash", "-c", line}); }

 private:
  static std::vector<std::string> zarn_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Outcome run_program(const std::vector<std::string>& argv) const {
    const auto out = root_ / "stdout", err = root_ / "stderr";
    Outcome r;
    r.code = spawn_program(argv, [&](posix_spawn_file_actions_t* a) {
      posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  template <class Redirect>
  int spawn_program(const std::vector<std::string>& argv_text, Redirect&& redirect,
                    const std::function<void()>& spawned = {}) const {
    const pid_t pid = spawn_only(argv_text, std::forward<Redirect>(redirect));
    if (spawned) spawned();
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The process started, or -1.
  template <class Redirect>
  pid_t spawn_only(const std::vector<std::string>& argv_text, Redirect&& redirect) const {
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    env_text.push_back(std::string("ZARN=") + ZARN_BINARY);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    redirect(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

}  // namespace zarn::e2e
