// Encoding one viewer frame into our message format, against memcpy of the same bytes in the same
// run: a ZH2 hand frame (a 20-row transform chunk and five fingertips of 72 taxel arrows, each a
// cylinder and a 34-vertex cone) and a glove frame (skeleton with its tensor, a 526-point cloud with
// its tensor, the 31 x 24 tactile image with its tensor). Each iteration turns the records into
// components and encodes every message of the frame, as the log calls do; the anchor copies the
// encoded frame's bytes. Counters: ns per frame, bytes per frame, encode/memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "velna_frames.hpp"

namespace {

using namespace zarn::velna;
using namespace zarn::velna::bench;

template <class Frame>
void run(benchmark::State& state) {
  const Frame frame;
  std::vector<std::uint8_t> encoded;
  const std::size_t bytes = frame.encode_into(encoded);
  std::vector<std::uint8_t> copy(bytes);
  using clock = std::chrono::steady_clock;
  clock::duration encode_time{}, copy_time{};
  std::int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    frame.encode_into(encoded);
    const auto t1 = clock::now();
    std::memcpy(copy.data(), encoded.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    encode_time += t1 - t0;
    copy_time += t2 - t1;
    ++frames;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double encode_ns = std::chrono::duration<double, std::nano>(encode_time).count() / static_cast<double>(frames);
  const double copy_ns = std::chrono::duration<double, std::nano>(copy_time).count() / static_cast<double>(frames);
  state.counters["ns_per_frame"] = encode_ns;
  state.counters["memcpy_ns"] = copy_ns;
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
  state.counters["encode/memcpy"] = copy_ns > 0 ? encode_ns / copy_ns : 0;
  state.SetBytesProcessed(frames * static_cast<std::int64_t>(bytes));
}

void BM_EncodeHandFrame(benchmark::State& state) { run<HandFrame>(state); }
void BM_EncodeGloveFrame(benchmark::State& state) { run<GloveFrame>(state); }

}  // namespace

BENCHMARK(BM_EncodeHandFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeGloveFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
