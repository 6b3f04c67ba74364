#pragma once
// Runs one of this test program's disabled tests in a process of its own (with the environment as it is now),
// for behaviour that is per process: a fresh counter, or two processes sharing files.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace zarn::cli::test {

// The pid of the new process, or -1.
inline pid_t spawn_disabled_test(const std::string& full_name) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + full_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Waits for the process; true when its tests passed.
inline bool passed(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zarn::cli::test
