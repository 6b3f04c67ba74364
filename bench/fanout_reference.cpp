// The anchor of shared_fanout.sh's cost per reader: the least a holder can pay to hand one 1 kHz sample to K
// reader processes, each asleep in epoll_wait on a Unix stream socket of its own, as zarn's readers are. One
// write of the sample's bytes to each socket a frame, nothing else; the readers read and count.
//
//   fanout_reference READERS SECONDS [BYTES]
//
// Prints the sender's CPU time per frame. What a reader adds here is the kernel's: the copy into the socket and
// the wake-up of the reader's thread.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void reader(int fd) {
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  char buf[65536];
  for (;;) {
    epoll_event got{};
    if (epoll_wait(ep, &got, 1, -1) < 0) continue;
    if (read(fd, buf, sizeof buf) <= 0) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fanout_reference READERS SECONDS [BYTES]\n");
    return 2;
  }
  const int readers = std::atoi(argv[1]);
  const int frames = std::atoi(argv[2]) * 1000;
  const std::size_t bytes = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 64;
  std::vector<int> fds;
  std::vector<pid_t> children;
  for (int i = 0; i < readers; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      reader(sv[1]);
    }
    close(sv[1]);
    fds.push_back(sv[0]);
    children.push_back(pid);
  }
  std::vector<char> sample(bytes, 'x');
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double start = cpu_seconds();
  for (int f = 0; f < frames; ++f) {
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    for (int fd : fds) (void)send(fd, sample.data(), sample.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const double used = cpu_seconds() - start;
  for (int fd : fds) close(fd);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::printf("%d readers: %.1f us a frame\n", readers, 1e6 * used / frames);
  return 0;
}
