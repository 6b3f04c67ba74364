// The data server's cost: one logger at 60 ZH2 hand frames per second, served to 1, 4 and 16
// loopback browsers (raw sockets, each read to the end by a child process of its own), against
// encoding the same frame alone, measured in the same run. The server's CPU time is the process's
// CPU time while logging less the logging thread's own (its log calls encode); the children's
// reading is not in it. Counters: encode_ns (anchor), server_cpu_ns per frame, server/encode, and the messages the
// browsers lost because they read too slowly (the server drops rather than waits).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "velna_frames.hpp"
#include "zarn/velna/data_server.hpp"

namespace {

using namespace zarn::velna;
using namespace zarn::velna::bench;
using namespace std::chrono_literals;

constexpr int kFrames = 120;  // two seconds at 60 Hz

double cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A browser: sends its GET, then reads everything until the server's stream ends.
[[noreturn]] void read_stream(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  const std::string req = "GET /proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) _exit(1);
  static char buf[1 << 16];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) _exit(2);
    if (::recv(fd, buf, sizeof buf, 0) <= 0) _exit(0);
  }
}

void BM_ServeHandFrames(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const HandFrame frame;
  std::vector<std::uint8_t> encoded;
  double encode_ns = 0, server_ns = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    // The anchor: the frame's messages encoded alone, on this thread.
    const double e0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kFrames; ++i) frame.encode_into(encoded);
    encode_ns = (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - e0) / kFrames;

    auto server = DataServer::start({.host = "127.0.0.1"}).value();
    auto stream = RecordingStreamBuilder("Zarn Hand 2 BENCH").open(server).value();
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
      const pid_t child = fork();
      if (child == 0) read_stream(server->port());
      children.push_back(child);
    }
    while (server->stats().clients < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(1ms);

    const double p0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      if (!frame.log(stream, i * 16'666'667LL)) state.SkipWithError("log failed");
      next += 16'666'667ns;
      std::this_thread::sleep_until(next);
    }
    if (!stream.flush()) state.SkipWithError("flush failed");
    const double logger = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
    // Until every browser has been sent every message.
    for (bool busy = true; busy;) {
      busy = false;
      for (const auto& c : server->clients()) busy = busy || c.queued_bytes > 0;
      if (busy) std::this_thread::sleep_for(1ms);
    }
    server_ns = (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - p0 - logger) / kFrames;
    dropped = 0;
    for (const auto& c : server->clients()) dropped += c.dropped_messages;
    server->stop();
    for (const pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a browser failed");
    }
  }
  frame.encode_into(encoded);
  state.counters["encode_ns"] = encode_ns;
  state.counters["server_cpu_ns"] = server_ns;
  state.counters["server/encode"] = encode_ns > 0 ? server_ns / encode_ns : 0;
  state.counters["bytes_per_frame"] = static_cast<double>(encoded.size());
  state.counters["dropped"] = static_cast<double>(dropped);
}

}  // namespace

BENCHMARK(BM_ServeHandFrames)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
