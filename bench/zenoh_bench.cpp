// The publish/subscribe layer between two processes, each figure against its anchor measured in the
// same run over a raw Unix socket between the same two processes:
//   BM_GetRoundTrip          a get answered by the other process's queryable, until its channel ends,
//                            against BM_RawUnixSocketPingPong of the same payload;
//   BM_PublishToReceive      a put to the other process's subscriber, which publishes it back: the
//                            round trip, and the one-way publish-to-receive latency ("one_way_us",
//                            read from the monotonic clock both processes share);
//   BM_PublishThroughput     samples put back to back and counted by the other process, against
//                            BM_RawUnixSocketStream of the same length-prefixed payloads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zarn/client/zenoh/session.hpp"

using namespace zarn::client::zenoh;

namespace {

constexpr std::uint32_t kNoAnswer = 0x80000000u;  // raw message flag: count it, send nothing back
constexpr std::uint32_t kCountPlease = 0xffffffffu;  // raw message: answer with the count so far
constexpr std::size_t kBurst = 1000;                 // samples per throughput iteration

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

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Payloads of the latency runs carry the sender's clock in bytes 0..7; the echo writes the time it
// received the sample into bytes 8..15.
void stamp(Bytes& b, std::size_t at, std::int64_t ns) { std::memcpy(b.data() + at, &ns, sizeof ns); }
std::int64_t stamp_of(const Bytes& b, std::size_t at) {
  std::int64_t ns;
  std::memcpy(&ns, b.data() + at, sizeof ns);
  return ns;
}

// The peer's side of the publish runs: echoes bench/up/ping to bench/down/pong, counts bench/up/flood
// and answers an empty flood sample with the count on bench/down/flooded.
void run_echo(const Session& s, const Subscriber& sub) {
  std::uint64_t count = 0;
  while (auto sample = sub.receiver().blocking_recv()) {
    if (sample->key_expr == "bench/up/ping") {
      if (sample->payload.size() >= 16) stamp(sample->payload, 8, monotonic_ns());
      (void)s.put("bench/down/pong", std::move(sample->payload));
    } else if (!sample->payload.empty()) {
      ++count;
    } else {
      Bytes n(sizeof count);
      std::memcpy(n.data(), &count, sizeof count);
      (void)s.put("bench/down/flooded", std::move(n));
      count = 0;
    }
  }
}

// The peer: answers gets on bench/** with their payload, runs the echo, and serves the raw socket.
// Forked before this process starts any thread.
[[noreturn]] void run_peer(int fd) {
  auto s = Session::open(Config{});
  if (!s) _exit(1);
  auto q = s->declare_queryable("bench/**", [](Query q) { (void)q.reply(q.key_expr(), q.payload().value_or(Bytes{})); });
  auto sub = s->declare_subscriber("bench/up/**");
  if (!q || !sub) _exit(1);
  std::thread echo([&] { run_echo(*s, *sub); });
  echo.detach();
  char ready = 'r';
  full(fd, &ready, 1, true);
  std::vector<char> buf;
  std::uint32_t counted = 0;
  for (;;) {
    std::uint32_t n;
    if (!full(fd, &n, 4, false)) _exit(0);
    if (n == kCountPlease) {
      if (!full(fd, &counted, 4, true)) _exit(0);
      counted = 0;
      continue;
    }
    bool answer = (n & kNoAnswer) == 0;
    n &= ~kNoAnswer;
    buf.resize(n);
    if (!full(fd, buf.data(), n, false)) _exit(0);
    if (!answer) {
      ++counted;
      continue;
    }
    if (!full(fd, &n, 4, true) || !full(fd, buf.data(), n, true)) _exit(0);
  }
}

struct Peer {
  int fd = -1;
  pid_t pid = -1;
  std::optional<Session> session;
  std::optional<Subscriber> down;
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
    down.emplace(session->declare_subscriber("bench/down/**").value());
    // The peer learns of the subscriber over the link; wait until a ping comes back.
    Bytes probe(16, 0);
    for (int i = 0; i < 200; ++i) {
      (void)session->put("bench/up/ping", probe);
      if (down->receiver().try_recv()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Echoes of the later probes may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (down->receiver().try_recv()) {
    }
  }
  ~Peer() {
    down.reset();
    session.reset();
    close(fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

bool raw_ping_pong(Peer& p, std::vector<char>& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::uint32_t back;
  return full(p.fd, &n, 4, true) && full(p.fd, payload.data(), n, true) && full(p.fd, &back, 4, false) &&
         full(p.fd, payload.data(), back, false);
}

bool get_round_trip(Peer& p, const Bytes& payload) {
  auto rx = p.session->get("bench/echo", {.payload = payload});
  if (!rx) return false;
  std::size_t replies = 0;
  while (auto r = rx->blocking_recv()) replies += r->result ? 1 : 0;
  return replies == 1;
}

void BM_RawUnixSocketPingPong(benchmark::State& state) {
  auto& p = peer();
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state)
    if (!raw_ping_pong(p, payload)) state.SkipWithError("peer gone");
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto& p = peer();
  Bytes payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!get_round_trip(p, payload)) {
      state.SkipWithError("no reply from the peer");
      break;
    }
  }
}

void BM_PublishToReceive(benchmark::State& state) {
  auto& p = peer();
  Bytes payload(std::max<std::size_t>(16, static_cast<std::size_t>(state.range(0))), 'x');
  double one_way_ns = 0;
  for (auto _ : state) {
    stamp(payload, 0, monotonic_ns());
    if (!p.session->put("bench/up/ping", payload)) {
      state.SkipWithError("put refused");
      break;
    }
    auto back = p.down->receiver().blocking_recv();
    if (!back || back->key_expr != "bench/down/pong" || back->payload.size() != payload.size()) {
      state.SkipWithError("no echo from the peer");
      break;
    }
    one_way_ns += static_cast<double>(stamp_of(back->payload, 8) - stamp_of(back->payload, 0));
  }
  state.counters["one_way_us"] = benchmark::Counter(one_way_ns / 1000.0, benchmark::Counter::kAvgIterations);
}

void BM_RawUnixSocketStream(benchmark::State& state) {
  auto& p = peer();
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint32_t head = static_cast<std::uint32_t>(payload.size()) | kNoAnswer;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i)
      if (!full(p.fd, &head, 4, true) || !full(p.fd, payload.data(), payload.size(), true)) state.SkipWithError("peer gone");
    std::uint32_t ask = kCountPlease, counted = 0;
    if (!full(p.fd, &ask, 4, true) || !full(p.fd, &counted, 4, false) || counted != kBurst)
      state.SkipWithError("the peer lost messages");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * payload.size()));
}

void BM_PublishThroughput(benchmark::State& state) {
  auto& p = peer();
  auto pub = p.session->declare_publisher("bench/up/flood", {.express = true}).value();
  Bytes payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) (void)pub.put(payload);
    (void)pub.put(Bytes{});
    auto back = p.down->receiver().blocking_recv();
    std::uint64_t counted = 0;
    if (back && back->payload.size() == sizeof counted) std::memcpy(&counted, back->payload.data(), sizeof counted);
    if (!back || back->key_expr != "bench/down/flooded" || counted != kBurst) {
      state.SkipWithError("the peer lost samples");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * payload.size()));
}

}  // namespace

BENCHMARK(BM_RawUnixSocketPingPong)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_GetRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PublishToReceive)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawUnixSocketStream)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PublishThroughput)->Arg(64)->Arg(4096)->UseRealTime();
