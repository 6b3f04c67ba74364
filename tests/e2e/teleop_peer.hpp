#pragma once
// tools/zarn-teleop-peer run as a child of the test, for the tests that record a running teleoperation.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zarn_process.hpp"

extern char** environ;

namespace zarn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The teleoperation process: its control lines go to its standard input, its lines come back in a file. Its
// devices: `--glove ADDRESS` or `--announce SN` (a glove listed as shared that never answers), and the hand at its
// address.
class Peer {
 public:
  Peer(const char* program, const std::vector<std::string>& glove, const std::string& hand, const fs::path& dir,
       int rate_hz)
      : out_(dir / "peer.out") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args{program, "--hand", hand, "--rate", std::to_string(rate_hz)};
    args.insert(args.end(), glove.begin(), glove.end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "peer.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Peer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void send(const std::string& line) const { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  std::string out() const { return read_file(out_); }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    return testkit::wait_until([&] { return out().find(text) != std::string::npos; }, timeout, 50ms);
  }
  // "published N last_seq S", the last one printed.
  std::optional<std::uint32_t> last_seq() const {
    const std::string o = out();
    const auto at = o.rfind("last_seq ");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(o.substr(at + 9)));
  }
  // The sessions that linked to the peer's shared one since it was ready ("linked ZID"), and those that left.
  std::pair<std::set<std::string>, std::set<std::string>> links() const {
    std::set<std::string> linked, unlinked;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("linked ")) linked.insert(line.substr(7));
      if (line.starts_with("unlinked ")) unlinked.insert(line.substr(9));
    }
    return {linked, unlinked};
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
};

}  // namespace zarn::e2e
