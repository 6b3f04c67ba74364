// A get round trip between two processes through the publish/subscribe layer, against a raw
// Unix-socket ping-pong of the same payload between the same two processes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zarn/client/zenoh/session.hpp"

using namespace zarn::client::zenoh;

namespace {

bool full(int fd, void* p, std::size_t n, bool write_side) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    auto r = write_side ? ::write(fd, c, n) : ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The peer: answers gets on bench/** with their payload, and echoes each length-prefixed message on
// the raw socket. Forked before this process starts any thread.
[[noreturn]] void run_peer(int fd) {
  auto s = Session::open(Config{});
  if (!s) _exit(1);
  auto q = s->declare_queryable("bench/**", [](Query q) { (void)q.reply(q.key_expr(), q.payload().value_or(Bytes{})); });
  if (!q) _exit(1);
  char ready = 'r';
  full(fd, &ready, 1, true);
  std::vector<char> buf;
  for (;;) {
    std::uint32_t n;
    if (!full(fd, &n, 4, false)) _exit(0);
    buf.resize(n);
    if (!full(fd, buf.data(), n, false) || !full(fd, &n, 4, true) || !full(fd, buf.data(), n, true)) _exit(0);
  }
}

struct Peer {
  int fd = -1;
  pid_t pid = -1;
  std::optional<Session> session;
  Peer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(sv[0]);
      run_peer(sv[1]);
    }
    close(sv[1]);
    fd = sv[0];
    char ready;
    if (!full(fd, &ready, 1, false)) std::abort();
    session.emplace(Session::open(Config{}).value());
  }
  ~Peer() {
    session.reset();
    close(fd);
    waitpid(pid, nullptr, 0);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

void BM_RawUnixSocketPingPong(benchmark::State& state) {
  auto& p = peer();
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (auto _ : state) {
    std::uint32_t back;
    if (!full(p.fd, &n, 4, true) || !full(p.fd, payload.data(), n, true) || !full(p.fd, &back, 4, false) ||
        !full(p.fd, payload.data(), back, false))
      state.SkipWithError("peer gone");
  }
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto& p = peer();
  Bytes payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto rx = p.session->get("bench/echo", {.payload = payload});
    if (!rx) {
      state.SkipWithError("get refused");
      break;
    }
    std::size_t replies = 0;
    while (auto r = rx->blocking_recv()) replies += r->result ? 1 : 0;
    if (replies != 1) state.SkipWithError("no reply from the peer");
  }
}

}  // namespace

BENCHMARK(BM_RawUnixSocketPingPong)->Arg(64)->Arg(4096);
BENCHMARK(BM_GetRoundTrip)->Arg(64)->Arg(4096);
