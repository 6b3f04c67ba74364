// Zenoh's codec on the batch a busy publisher sends: one FRAME of 32 PUSH messages, each a PUT of
// 64 bytes, decoded (every payload visited) and encoded, against the anchor measured in the same
// run: a memcpy of the same bytes. The ratios per byte are printed at the end (of CPU time, of the
// medians when the run has repetitions: --benchmark_repetitions=5).
//
// The messages to encode are built before the timed loop: a publisher builds its sample's message
// whatever the wire, and what is measured here is the wire's cost, as the decoder's is measured
// without what a subscriber does with the payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "ratio_reporter.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/transport/channels.hpp"

namespace {

using namespace zarn::client::zenoh::proto;

constexpr int kMessages = 32;
constexpr std::size_t kPayload = 64;

const std::array<std::uint8_t, kPayload>& payload() {
  static const auto p = [] {
    std::array<std::uint8_t, kPayload> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();
  return p;
}

NetworkMessage push() { return Push{WireExpr{1, std::nullopt, true}, {}, Put{{}, {}, {}, {}, View(payload())}}; }

const TransportMessage kFrameHeader{Frame{true, 123456, std::nullopt, {}}};

const std::array<NetworkMessage, kMessages>& messages() {
  static const auto m = [] {
    std::array<NetworkMessage, kMessages> a;
    a.fill(push());
    return a;
  }();
  return m;
}

template <class Out>
void encode_frame(Out& out) {
  out.clear();
  Writer w(out);
  encode(w, kFrameHeader);
  for (const NetworkMessage& m : messages()) encode(w, m);
}

const Buffer& frame() {
  static const Buffer b = [] {
    Buffer out;
    encode_frame(out);
    return out;
  }();
  return b;
}

void Memcpy(benchmark::State& state) {
  const Buffer& in = frame();
  Buffer out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(Memcpy);

void Decode(benchmark::State& state) {
  const Buffer& in = frame();
  NetworkMessage m;
  for (auto _ : state) {
    Reader r(in);
    const auto t = decode_transport(r);
    benchmark::DoNotOptimize(t);
    std::size_t sum = 0;
    while (next_network(r, m)) {
      const auto& put = std::get<Put>(std::get<Push>(m).body);
      sum += put.payload.size() + put.payload[0];
    }
    if (!r.ok() || sum != kMessages * kPayload) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(Decode);

void Encode(benchmark::State& state) {
  WriteBuffer out;
  out.reserve(frame().size());
  for (auto _ : state) {
    encode_frame(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (!(out.view() == View(frame()))) state.SkipWithError("encoding differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(Encode);

// The same through the session's transmit queue (sequence numbers, batch bounds, length prefix).
void TxQueue(benchmark::State& state) {
  using zarn::client::zenoh::transport::SnSpace;
  zarn::client::zenoh::transport::TxQueue q(65535, SnSpace{32}, 0, true);
  WriteBuffer out;
  for (auto _ : state) {
    for (const NetworkMessage& m : messages()) q.push(m, true);
    q.take(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The last batch: its length, one FRAME, the 32 messages.
  StreamBatches batches(out.view());
  const auto b = batches.next();
  Reader r(b.value_or(View{}));
  int n = std::holds_alternative<Frame>(decode_transport(r)) ? 0 : -1;
  while (n >= 0 && next_network(r)) ++n;
  if (n != kMessages || !r.empty() || batches.next()) state.SkipWithError("the queue's batch differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(TxQueue);

// Ratios of CPU time, which a loaded machine's preemptions leave out, of the medians when the run
// has repetitions.
struct MedianReporter : zarn::bench::RatioReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && r.iterations > 0)) {
        us[r.run_name.function_name] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double anchor = reporter.us["Memcpy"];
  if (anchor > 0) {
    std::cout << "\nper byte, against Memcpy of the same " << frame().size() << " bytes (same run):\n";
    for (const char* name : {"Decode", "Encode", "TxQueue"}) {
      if (reporter.us[name] > 0) std::cout << "  " << name << " / Memcpy   " << reporter.us[name] / anchor << "\n";
    }
  }
  return 0;
}
