// What a peer's declarations cost the session that takes them: N subscriber declarations arriving on one
// link (each "zarn/SN1/x<i>/**", none matching the stream), then a sample put on the stream's key with
// one matching subscriber among them, and a publisher on that key whose matching status the session
// keeps. Each figure is against its anchor measured in the same run, the same with one declaration:
//   BM_Declare/N         the N declarations and the link's end, and per declaration ("per_declaration", s)
//   BM_MatchedSample/N   one put that reaches the one matching subscriber, with N declared
// The session is driven through its link interface (a face that counts what it is sent), so that no
// per-link bound of the wire stops the run at a few thousand.
#include <benchmark/benchmark.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "ratio_reporter.hpp"
#include "session_core.hpp"

using namespace zarn::client::zenoh;
using namespace zarn::client::zenoh::detail;

namespace {

class CountingFace final : public Face {
 public:
  CountingFace() : Face(Zid{1, 2, 3}, WhatAmI::Peer) {}
  void send(const Message&) override { ++sent; }
  void close() override {}
  std::atomic<std::uint64_t> sent{0};
};

Message declaration(std::uint64_t id, std::string key) {
  Message m;
  m.type = Message::Type::DeclareSubscriber;
  m.origin = Zid{1, 2, 3};
  m.id = id;
  m.key = std::move(key);
  return m;
}

struct Rig {
  std::shared_ptr<SessionCore> core = std::make_shared<SessionCore>(SessionSettings{});
  std::shared_ptr<CountingFace> face = std::make_shared<CountingFace>();
  std::uint64_t face_id = 0;
  std::uint64_t publisher = 0;
  Rig() {
    core->start();
    publisher = core->declare_publisher("zarn/SN1/rate").value();
  }
  ~Rig() { core->close(); }
  void link() {
    face_id = core->new_face_id();
    core->add_face(face_id, face);
  }
  // n declarations, the last one the stream's subscriber.
  void declare(std::int64_t n) {
    for (std::int64_t i = 1; i < n; ++i) core->handle(face_id, declaration(i, "zarn/SN1/x" + std::to_string(i) + "/**"));
    core->handle(face_id, declaration(n, "zarn/SN1/rate"));
  }
};

void BM_Declare(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.link();
    rig.declare(state.range(0));
    if (!rig.core->matching_status(rig.publisher).value()) state.SkipWithError("the stream's subscriber is not matched");
    (void)rig.core->remove_face(rig.face_id);
  }
  // Seconds per declaration, shown with its prefix ("1.2u": 1.2 us).
  state.counters["per_declaration"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MatchedSample(benchmark::State& state) {
  Rig rig;
  rig.link();
  rig.declare(state.range(0));
  const Bytes payload(64, 'x');
  const auto before = rig.face->sent.load();
  for (auto _ : state) (void)rig.core->put("zarn/SN1/rate", payload);
  if (rig.face->sent.load() - before != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a sample missed its subscriber");
}

BENCHMARK(BM_Declare)->Arg(1)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchedSample)->Arg(1)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& us = reporter.us;
  std::cout << "\nratios (same run), against the anchor of one declaration:\n";
  for (const char* n : {"1000", "10000", "100000"}) {
    const std::string declare = std::string("BM_Declare/") + n, sample = std::string("BM_MatchedSample/") + n;
    if (!us.contains(declare) || !us.contains("BM_Declare/1")) continue;
    const double per_declaration = us[declare] / std::stod(n), anchor = us["BM_Declare/1"];
    std::cout << "  per declaration, " << n << " declared / 1 declared   " << per_declaration / anchor << "\n";
    if (us.contains(sample) && us.contains("BM_MatchedSample/1"))
      std::cout << "  per matched sample, " << n << " declared / 1 declared   " << us[sample] / us["BM_MatchedSample/1"] << "\n";
  }
  benchmark::Shutdown();
}
