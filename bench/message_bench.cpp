// The message layer: request/response exchanges against the device simulator over loopback UDP (8
// concurrent callers, as the device session's tasks and a command share one connection), and the joining of
// a 10 kB fragmented stream message.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/client/message/fragmenter.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/client/message/reassembler.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/transport/udp_transport.hpp"
#include "zarn/sim/simulator.hpp"

namespace {

using namespace zarn;
using namespace std::chrono_literals;

asio::awaitable<int> requests(client::MessageManager mm, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto f = client::build_get_request(0, 1, 0, 3);
    if (!f) co_return ok;
    auto reply = co_await mm.request_response(*f);
    ok += reply.has_value() ? 1 : 0;
  }
  co_return ok;
}

void BM_RequestResponseEightCallers(benchmark::State& state) {
  constexpr int kCallers = 8;
  constexpr int kEach = 250;
  rt::RuntimeOptions o;
  o.workers = 2;
  auto runtime = rt::Runtime::multi_thread(o).value();
  auto sim = sim::Simulator::start({}).value();
  auto transport = runtime->block_on(client::UdpTransport::open(sim->udp_address(), "127.0.0.1")).value();
  auto mm = client::MessageManager::create(std::move(transport), client::MessageConfig::for_session(4000, 3), runtime);
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<rt::JoinHandle<int>> callers;
    for (int c = 0; c < kCallers; ++c) callers.push_back(rt::spawn(runtime, requests(mm, kEach)));
    for (auto& h : callers) done += h.join_blocking().value_or(0);
  }
  state.SetItemsProcessed(done);
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  (void)runtime->block_on(mm.shutdown());
  auto join = [](rt::JoinHandle<void> h) -> asio::awaitable<void> { (void)co_await h.join(); };
  runtime->block_on(join(mm.actor_task()));
  runtime->shutdown(2s);
}
BENCHMARK(BM_RequestResponseEightCallers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reassemble10kB(benchmark::State& state) {
  std::vector<std::uint8_t> data(10242, 0x5A);
  auto frames = client::fragment_message({}, 1, 1, 1, 7, 0, data).value();
  auto clock = std::make_shared<rt::ManualClock>();
  client::Reassembler r(5s, clock);
  for (auto _ : state) {
    for (const auto& f : frames) benchmark::DoNotOptimize(r.reassemble_fragment(f));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Reassemble10kB);

}  // namespace
