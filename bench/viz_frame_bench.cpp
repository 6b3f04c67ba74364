// The hand viewer's frame logging: one full tactile frame (five fingertips of 72 taxels, new joints, new
// readings) logged by log_hand_frame into the live stream of the real data server on loopback, against
// encoding the same frame's messages alone, measured in the same run. Counters: frame_us (log_hand_frame),
// encode_us (the anchor) and frame/encode. The render tick is 16.7 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "test/viz_hand_fixture.hpp"
#include "viz/endpoint.hpp"
#include "viz/hand/frame.hpp"
#include "zarn/velna/format.hpp"

namespace {

using namespace zarn::cli::viz;
using Clock = std::chrono::steady_clock;

struct Frame {
  HandVizModel model = test::small_hand();
  FingertipDecoders decoders;
  FingertipReadings readings;
  Frame() {
    for (std::size_t f = 0; f < 5; ++f) {
      auto d = test::grid_decoder(9, 0.0015f, 0x20 + static_cast<std::uint32_t>(f));  // 81 points, cut to 72
      d.points.resize(72);
      d.point_count = 72;
      decoders[f] = d;
      FingertipReading r;
      for (std::size_t i = 0; i < 72; ++i) r.point_forces.push_back({0.01f * static_cast<float>(i % 7), 0.02f, 0.5f});
      r.aggregate_force = {0.5f, 0.2f, 3.0f};
      r.digest = d.digest;
      r.timestamp_us = 1;
      readings[f] = r;
    }
  }
  // Every call is a new frame: new joints, new readings.
  HandFrameInput next(std::uint64_t n) {
    for (auto& r : readings) r->seq = static_cast<std::uint32_t>(n);
    model.positions[0] = 0.001f * static_cast<float>(n % 1000);
    return {model, decoders, readings, 1'000'000 + n * 16'667, true, n};
  }
};

HandViewer viewer_on(ViewerStream live) {
  return HandViewer{std::move(live), std::nullopt, std::nullopt, std::nullopt, {}, {}, make_viz_config(), false};
}

void BM_LogHandFrame(benchmark::State& state) {
  Frame frame;
  // The anchor's messages: one frame as the stream writes it.
  auto sink = std::make_shared<zarn::velna::MemorySink>();
  auto captured = viewer_on(ViewerStream(test::memory_stream(sink), nullptr, ""));
  (void)log_hand_frame(captured, frame.next(1));
  (void)captured.live.stream.flush();
  auto messages = sink->take().value();
  messages.erase(messages.begin());  // the recording message

  auto live = open_viewer_stream("Zarn Hand 2 BENCH", *IpAddress::parse("127.0.0.1"), std::chrono::milliseconds(16), 8u << 20);
  if (!live) {
    state.SkipWithError("no data server");
    return;
  }
  auto viewer = viewer_on(std::move(*live));
  double frame_ns = 0, encode_ns = 0;
  std::uint64_t n = 2;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto input = frame.next(n++);
    const auto t0 = Clock::now();
    auto r = log_hand_frame(viewer, input);
    const auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().alternate().c_str());
    out.clear();
    for (const auto& m : messages) (void)zarn::velna::encode_into(m, out);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    frame_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    encode_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    if (n % 60 == 0) (void)viewer.live.stream.flush();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["frame_us"] = frame_ns / iters / 1000;
  state.counters["encode_us"] = encode_ns / iters / 1000;
  state.counters["frame/encode"] = frame_ns / encode_ns;
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_LogHandFrame)->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace
