// Decoding of tactile frames by the stream payload codec, in postcard and JSON: the cost per frame
// that a 100 Hz tactile stream pays before a typed handle hands the value on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace {

using zarn::client::PayloadEncoding;
using zarn::core::schemas::TactileFrame;

constexpr std::size_t kTaxels = 526;  // the glove's tactile cells over both layouts

TactileFrame frame() {
  TactileFrame f;
  f.header = {12345, 1'700'000'000'000'000, "l_tactile"};
  f.data.resize(kTaxels);
  for (std::size_t i = 0; i < kTaxels; ++i) f.data[i] = static_cast<float>(i % 97) * 0.013f;
  return f;
}

void decode(benchmark::State& state, PayloadEncoding encoding) {
  const std::vector<std::uint8_t> payload = zarn::client::encode_stream_payload(frame(), encoding).value();
  for (auto _ : state) {
    auto v = zarn::client::decode_stream_payload<TactileFrame>(payload, encoding);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeTactileFramePostcard(benchmark::State& state) { decode(state, PayloadEncoding::Postcard); }
void BM_DecodeTactileFrameJson(benchmark::State& state) { decode(state, PayloadEncoding::Json); }

BENCHMARK(BM_DecodeTactileFramePostcard);
BENCHMARK(BM_DecodeTactileFrameJson);

}  // namespace
