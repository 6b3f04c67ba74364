// Frame codec cost against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "zarn/core/frame.hpp"

namespace {

using namespace zarn::core;

WireFrame full_frame() {
  WireFrame frame;
  std::vector<std::uint8_t> payload(kMaxWirePayload);
  // The factor 7 is odd, so the low byte runs through all 256 values before it repeats; i = 37
  // gives 259, stored as 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  (void)frame_set_payload(frame, payload);
  return frame;
}

void BM_Memcpy1480(benchmark::State& state) {
  std::vector<std::uint8_t> src(kMaxWirePayload, 0x5A), dst(kMaxWirePayload);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Handing out the pointer makes the buffer visible to the outside, and the clobber then counts
    // as a read of it; without the pair the compiler could drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_EncodeFrame1480(benchmark::State& state) {
  WireFrame frame = full_frame();
  std::vector<std::uint8_t> out(kMaxFrameLen);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_frame(frame, out));
    benchmark::ClobberMemory();
  }
  // Counts payload bytes, not the length of the encoded frame, so the rate can be set directly
  // beside that of the plain copy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxWirePayload));
}

void BM_DecodeFrame1480(benchmark::State& state) {
  WireFrame frame = full_frame();
  std::vector<std::uint8_t> wire(kMaxFrameLen);
  (void)encode_frame(frame, wire);
  // The frame was encoded once before the loop, so the time is that of decoding alone, on the same
  // bytes in each iteration.
  for (auto _ : state) {
    auto decoded = decode_frame(wire);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxWirePayload));
}

void BM_Crc1480(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kMaxWirePayload, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(frame_crc16(bytes, bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Memcpy1480);
BENCHMARK(BM_EncodeFrame1480);
BENCHMARK(BM_DecodeFrame1480);
BENCHMARK(BM_Crc1480);

}  // namespace
