// Times one program as one_shot.sh needs it: wall time from its start to its exit, and its CPU time (user and
// system, its waited-for children included) from the kernel's accounting of it, both to the microsecond. Bash's
// `time` gives milliseconds, too coarse against an anchor of two or three of them.
//
//   child_time TIME-FILE PROGRAM [ARGS...]
//
// The program inherits stdin, stdout and stderr; TIME-FILE receives "<wall seconds> <cpu seconds>". The exit
// status is the program's (128 + the signal when one ended it).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: child_time TIME-FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const double start = now();
  pid_t pid = 0;
  if (const int e = posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ); e != 0) {
    std::fprintf(stderr, "child_time: %s: %s\n", argv[2], std::strerror(e));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("child_time: wait4");
      return 127;
    }
  }
  const double wall = now() - start;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("child_time: TIME-FILE");
    return 127;
  }
  std::fprintf(out, "%.6f %.6f\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  std::fclose(out);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
