// The typed handle's receive of tactile frames (TactileFrame, the largest tactile frame type, as the
// simulated glove streams it): the cost per frame that a 100 Hz tactile stream pays between the stream's
// shared message and the decoded value, in postcard and JSON; and the live 100 Hz glove stream from the
// simulator over loopback, with the receiving thread's CPU per frame.

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sim/simulator.hpp"

namespace {

using namespace zarn;
using client::PayloadEncoding;
using core::schemas::TactileFrame;

// One frame of the simulated glove's tactile topic.
TactileFrame glove_frame() {
  sim::Identity identity;
  identity.type = sim::DeviceType::Glove;
  sim::DeviceModel glove(identity);
  auto sample = glove.sample("tactile", 1);
  if (!sample) return {};
  return client::decode_stream_payload<TactileFrame>(*sample, PayloadEncoding::Postcard).value_or(TactileFrame{});
}

void through_handle(benchmark::State& state, PayloadEncoding encoding) {
  const auto payload =
      std::make_shared<const std::vector<std::uint8_t>>(client::encode_stream_payload(glove_frame(), encoding).value());
  auto [tx, rx] = rt::broadcast::channel<client::StreamMessage>(1024);
  auto [cancel_tx, cancel_rx] = rt::mpsc::channel<std::uint16_t>(1);
  client::TypedStream<TactileFrame> stream(client::StreamHold({std::move(rx), 1}, cancel_tx), encoding);
  for (auto _ : state) {
    (void)tx.send(payload);  // the shared message, as the dispatcher hands it on
    auto v = stream.try_recv();
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["payload_bytes"] = static_cast<double>(payload->size());
  state.counters["taxels"] = static_cast<double>(glove_frame().data.size());
}

void BM_TypedStreamTactileFramePostcard(benchmark::State& state) { through_handle(state, PayloadEncoding::Postcard); }
void BM_TypedStreamTactileFrameJson(benchmark::State& state) { through_handle(state, PayloadEncoding::Json); }
BENCHMARK(BM_TypedStreamTactileFramePostcard);
BENCHMARK(BM_TypedStreamTactileFrameJson);

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// 200 frames of the simulated glove's tactile topic at its native 100 Hz, received and decoded on this thread.
void BM_TypedStreamLiveGloveTactile100Hz(benchmark::State& state) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  auto device = sim::Simulator::start(std::move(o));
  if (!device) return state.SkipWithError("simulator did not start");
  client::DeviceManager manager;
  client::ConnectOptions options;
  options.auto_time_sync_interval = std::nullopt;
  auto dev = manager.connect("glove", (*device)->udp_address(), options);
  if (!dev) return state.SkipWithError("connect failed");
  constexpr int kFrames = 200;
  double cpu_us = 0;
  std::size_t taxels = 0;
  for (auto _ : state) {
    auto stream = client::subscribe_typed<TactileFrame>(**dev, "tactile");
    if (!stream) return state.SkipWithError("subscribe failed");
    const double start = thread_cpu_us();
    for (int i = 0; i < kFrames; ++i) {
      auto v = stream->blocking_recv();
      if (!v) return state.SkipWithError("stream ended");
      taxels = v->data.size();
    }
    cpu_us += thread_cpu_us() - start;
  }
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_frame"] = cpu_us / frames;
  state.counters["taxels"] = static_cast<double>(taxels);
  (void)manager.disconnect("glove", client::DisconnectReason::UserInitiated);
}
BENCHMARK(BM_TypedStreamLiveGloveTactile100Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
