// Fan-out of one 1 kHz device topic through the subscription hub to 1, 8 and 64 typed subscribers, each reading
// on a thread of its own: the process CPU time spent per delivered (decoded) frame and per frame fed, and the
// time from the feed of a frame to its decoding by the last subscriber. Two anchors are measured in the same
// run: the feed alone (a 1 kHz loop that builds and sends each frame with no subscriber behind it), and the
// same feed handing each frame straight to as many plain threads, each woken through a condition variable of
// its own and decoding it: what any fan-out to blocked threads costs on this machine, without the hub. That
// anchor reports its latency by the same definition (feed to decoding by the last thread).
// hub_us_per_delivered_frame is the hub's share: the fan-out's CPU less that anchor's, per delivered frame. The
// pairs run in several rounds; hub_us_median_of_rounds is the median share of the rounds so far.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ctime>
#include <thread>
#include <vector>

#include "zarn/core/schemas/registry.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace {

using namespace zarn;
using core::schemas::EmfRawData;
using Clock = std::chrono::steady_clock;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A device whose one topic is fed by the benchmark loop.
class BenchClient final : public sdk::HubClient {
 public:
  rt::broadcast::Sender<sdk::HubMessage> feed = rt::broadcast::channel<sdk::HubMessage>(4096).first;

  std::expected<std::unique_ptr<sdk::HubRawStream>, client::ClientError> subscribe_raw(std::string_view) override {
    return std::make_unique<Stream>(feed.subscribe());
  }
  std::expected<std::vector<std::uint8_t>, client::ClientError> get_raw(std::string_view) override {
    return std::unexpected(client::ClientError::of(client::ClientError::Kind::NoData));
  }
  std::optional<sdk::ResourceInfo> find_resource(std::string_view path) const override {
    return sdk::ResourceInfo{std::string(path), 260, true, false, true, false, false, 0};
  }
  std::expected<std::optional<std::vector<client::RateCapability>>, client::ClientError> stream_rate_capabilities()
      override {
    return std::nullopt;
  }
  std::expected<std::uint16_t, client::ClientError> request_stream_rate(std::string_view, std::uint16_t) override {
    return 0;
  }

 private:
  class Stream final : public sdk::HubRawStream {
   public:
    explicit Stream(rt::broadcast::Receiver<sdk::HubMessage> rx) : rx_(std::move(rx)) {}
    std::uint16_t stream_id() const override { return 1; }
    std::optional<std::expected<sdk::HubMessage, client::ClientError>> poll() override {
      auto r = rx_.try_recv();
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
      return std::unexpected(client::ClientError::of(client::ClientError::Kind::Disconnected));
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { rx_.on_recv().subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) override { rx_.on_recv().unsubscribe(w); }

   private:
    rt::broadcast::Receiver<sdk::HubMessage> rx_;
  };
};

// An EMF frame of the glove's size whose header carries the time it was handed to the hub.
std::vector<std::uint8_t> frame(std::uint32_t seq) {
  EmfRawData f;
  f.header = {seq, now_us(), "emf"};
  f.data.assign(48, 0.5f);
  return core::schemas::encode_typed_payload(f, core::schemas::PayloadEncoding::Postcard).value();
}

// Per frame: how many readers have decoded it, and the time from its feed to its decoding by the last one.
class LastReaderLatency {
 public:
  LastReaderLatency(int frames, int readers)
      : delivered_(static_cast<std::size_t>(frames)), latency_us_(static_cast<std::size_t>(frames), 0),
        readers_(readers) {}

  void decoded(const EmfRawData& f) {
    const auto k = static_cast<std::size_t>(f.header.seq);
    if (delivered_[k].fetch_add(1) + 1 == readers_) latency_us_[k] = now_us() - f.header.timestamp_us;
  }

  void report(benchmark::State& state) {
    std::sort(latency_us_.begin(), latency_us_.end());
    double sum = 0;
    for (auto v : latency_us_) sum += static_cast<double>(v);
    state.counters["latency_us_mean"] = sum / static_cast<double>(latency_us_.size());
    state.counters["latency_us_p50"] = static_cast<double>(latency_us_[latency_us_.size() / 2]);
    state.counters["latency_us_p99"] = static_cast<double>(latency_us_[latency_us_.size() * 99 / 100]);
  }

 private:
  std::vector<std::atomic<int>> delivered_;
  std::vector<std::uint64_t> latency_us_;
  int readers_;
};

// The feeding loop: paced at 1 kHz, one encoded frame sent per tick.
template <class Send>
void feed_at_1khz(benchmark::State& state, Send send) {
  auto next = Clock::now();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    send(std::make_shared<const std::vector<std::uint8_t>>(frame(seq++)));
  }
}

void BM_FeedAlone(benchmark::State& state) {
  auto feed = rt::broadcast::channel<sdk::HubMessage>(4096).first;
  const double cpu_start = process_cpu_us();
  feed_at_1khz(state, [&](sdk::HubMessage m) { (void)feed.send(std::move(m)); });
  state.counters["cpu_us_per_frame"] = (process_cpu_us() - cpu_start) / static_cast<double>(state.iterations());
}

// CPU per frame of the direct hand-over to that many threads, by thread count, for the hub's share.
std::map<int, double>& wake_anchor_cpu_us_per_frame() {
  static std::map<int, double> m;
  return m;
}

// The hub's share at each subscriber count, one per round so far: a single share is the difference of two runs
// of a few seconds, which this machine's noise moves by several microseconds either way.
std::map<int, std::vector<double>>& hub_shares() {
  static std::map<int, std::vector<double>> m;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One plain thread's mailbox: the frames it has not taken yet.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<sdk::HubMessage> frames;
  bool done = false;
};

void BM_WakeThreadsDirectly(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<Mailbox> boxes(static_cast<std::size_t>(threads));
  std::atomic<std::uint64_t> decoded{0};
  LastReaderLatency latency(static_cast<int>(state.max_iterations), threads);
  std::vector<std::thread> readers;
  for (auto& box : boxes) {
    readers.emplace_back([&box, &decoded, &latency] {
      for (;;) {
        sdk::HubMessage f;
        {
          std::unique_lock lock(box.m);
          box.cv.wait(lock, [&] { return !box.frames.empty() || box.done; });
          if (box.frames.empty()) return;
          f = std::move(box.frames.front());
          box.frames.pop_front();
        }
        auto v = core::schemas::decode_typed_payload<EmfRawData>(*f, core::schemas::PayloadEncoding::Postcard);
        benchmark::DoNotOptimize(v);
        latency.decoded(*v);
        decoded.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const double cpu_start = process_cpu_us();
  feed_at_1khz(state, [&](sdk::HubMessage m) {
    for (auto& box : boxes) {
      {
        std::lock_guard lock(box.m);
        box.frames.push_back(m);
      }
      box.cv.notify_one();
    }
  });
  const auto frames = static_cast<double>(state.iterations());
  while (decoded.load() < static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(threads)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu_used = process_cpu_us() - cpu_start;
  for (auto& box : boxes) {
    {
      std::lock_guard lock(box.m);
      box.done = true;
    }
    box.cv.notify_one();
  }
  for (auto& t : readers) t.join();
  wake_anchor_cpu_us_per_frame()[threads] = cpu_used / frames;
  state.counters["cpu_us_per_delivered_frame"] = cpu_used / static_cast<double>(decoded.load());
  state.counters["cpu_us_per_frame"] = cpu_used / frames;
  latency.report(state);
}

void BM_HubFanOut1kHzToTypedSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto hub = sdk::SubscriptionHub::create();
  auto client = std::make_shared<BenchClient>();
  const std::string sn = "BENCH001";
  hub->register_device(sn, 1, nullptr);
  hub->set_device(sn, client);
  const int frames = static_cast<int>(state.max_iterations);
  LastReaderLatency latency(frames, subscribers);
  std::atomic<int> decoded{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto hs = hub->subscribe_real_topic(sn, "emf_raw_data", client).value();
    readers.emplace_back([&, sub = sdk::Subscription<EmfRawData>("emf_raw_data", sn, hub, std::move(hs), 0)]() mutable {
      for (int n = 0; n < frames; ++n) {
        auto f = sub.blocking_recv();
        if (!f) return;
        latency.decoded(*f);
        decoded.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  const double cpu_start = process_cpu_us();
  feed_at_1khz(state, [&](sdk::HubMessage m) { (void)client->feed.send(std::move(m)); });
  while (decoded.load() < frames * subscribers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu_used = process_cpu_us() - cpu_start;
  for (auto& t : readers) t.join();

  state.counters["cpu_us_per_delivered_frame"] = cpu_used / (static_cast<double>(frames) * subscribers);
  state.counters["cpu_us_per_frame"] = cpu_used / static_cast<double>(frames);
  if (auto it = wake_anchor_cpu_us_per_frame().find(subscribers); it != wake_anchor_cpu_us_per_frame().end()) {
    const double share = (cpu_used / static_cast<double>(frames) - it->second) / static_cast<double>(subscribers);
    state.counters["hub_us_per_delivered_frame"] = share;
    auto& shares = hub_shares()[subscribers];
    shares.push_back(share);
    state.counters["hub_us_median_of_rounds"] = median(shares);
    state.counters["rounds"] = static_cast<double>(shares.size());
  }
  latency.report(state);
}

BENCHMARK(BM_FeedAlone)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each count's anchor runs just before the hub at that count: the hub's share is a difference of two runs, which
// the machine's drift over the minutes between them would otherwise swamp. The pairs run in rounds, and the last
// round reports the median share of them all.
constexpr int kRounds = 5;
const bool registered = [] {
  auto add = [](const char* name, void (*fn)(benchmark::State&), const char* arg_name, int n) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(n)
        ->ArgName(arg_name)
        ->Iterations(3000)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int n : {1, 8, 64}) {
      add("BM_WakeThreadsDirectly", BM_WakeThreadsDirectly, "threads", n);
      add("BM_HubFanOut1kHzToTypedSubscribers", BM_HubFanOut1kHzToTypedSubscribers, "subscribers", n);
    }
  }
  return true;
}();

}  // namespace
