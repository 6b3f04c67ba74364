// The running recorder: 7 channels of 1 KiB device-like JSON records through the channel tasks, the frame queue
// and the encoder into an LZ4 MCAP file on /dev/shm (when there is one).
//
// BM_RecorderVsLz4: how many bytes a second the recorder takes in when its sources never make it wait, against
// LZ4-frame compression of the same bytes on one thread, both in wall time, best of three each, in turns. The
// sources are held back only while the frame queue is half full, so that no frame is dropped.
// cpu_lz4/recorder is the same comparison in CPU time (the recorder's whole process against the LZ4 thread):
// on a machine shared with other work, the wall-time ratio tends to it.
// BM_RecorderAt7kHz: 7 channels at 1 kHz each for 10 s: the process CPU time per recorded frame, and the drops
// (which must be 0).

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"

namespace {

using namespace zarn;
using namespace zarn::recording;

constexpr std::size_t kChannels = 7;
constexpr std::size_t kRecordSize = 1024;
constexpr std::size_t kPoolRecords = 8192;  // distinct records, cycled through
constexpr std::size_t kThroughputRecords = 300'000;  // over all channels
constexpr std::uint64_t kQueueRoom = 2048;

// Records as a device sends them: a header, then joint values that change from record to record.
const std::vector<std::string>& records() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    std::uint64_t x = 46;
    for (std::size_t n = 0; n < kPoolRecords; ++n) {
      std::string m = R"({"header":{"seq":)" + std::to_string(n) + R"(,"timestamp_us":)" +
                      std::to_string(1'700'000'000'000'000 + n * 1000) + R"(,"frame_id":"hand"},"joints":[)";
      while (m.size() < kRecordSize - 2) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        m += R"({"nid":)" + std::to_string((x >> 60) + 1) + R"(,"position":)" + std::to_string((x >> 33) % 100000) +
             R"(,"velocity":)" + std::to_string((x >> 20) % 1000) + "},";
      }
      m.resize(kRecordSize - 2);
      m += "]}";
      v.push_back(std::move(m));
    }
    return v;
  }();
  return out;
}

std::filesystem::path bench_file() {
  std::error_code ec;
  const auto dir = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                 : std::filesystem::temp_directory_path();
  return dir / ("zarn-recorder-bench-" + std::to_string(::getpid()) + ".mcap");
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double process_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the encoder has taken, so that the sources wait while the queue holds kQueueRoom frames.
struct Pacer {
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint64_t> taken{0};
  std::mutex m;
  std::vector<std::shared_ptr<rt::detail::Waiter>> waiting;

  bool room() const { return produced.load() - taken.load() < kQueueRoom; }
  void on_taken(std::uint64_t n) {
    taken.store(n + 1);
    if (produced.load() - n > kQueueRoom / 2) return;
    std::vector<std::shared_ptr<rt::detail::Waiter>> wake;
    {
      std::lock_guard lock(m);
      wake.swap(waiting);
    }
    for (auto& w : wake) w->wake();
  }
};

// A source of `count` records: as fast as the pacer lets it, or one every `period` when one is given.
// (At 7 kHz the queue never holds kQueueRoom frames: the pacer then only counts.)
class BenchSource final : public RecordingSubscription {
 public:
  BenchSource(std::size_t first, std::size_t count, Pacer* pacer, rt::Duration period)
      : next_(first), left_(count), pacer_(pacer), period_(period), due_(std::chrono::steady_clock::now()) {}

  std::size_t drain() override { return 0; }
  std::uint64_t lost_messages() const override { return 0; }

 private:
  std::optional<NextOutcome> poll_next(bool) override {
    if (left_ == 0) return NextOutcome(std::nullopt);
    if (!pacer_->room()) return std::nullopt;
    if (period_.count() > 0) {
      if (rt::clock().now() < due_) return std::nullopt;
      due_ += period_;
    }
    --left_;
    pacer_->produced.fetch_add(1);
    const auto& r = records()[next_++ % kPoolRecords];
    return NextOutcome(SourceRecord{r, std::nullopt, std::nullopt});
  }
  void subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) override {
    if (period_.count() > 0) {
      timer_ = rt::clock().notify_at(due_, w);
      return;
    }
    std::lock_guard lock(pacer_->m);
    if (pacer_->room()) {
      w->wake();
      return;
    }
    pacer_->waiting.push_back(w);
  }
  void unsubscribe_next(const rt::detail::Waiter* w) override {
    timer_.reset();
    std::lock_guard lock(pacer_->m);
    std::erase_if(pacer_->waiting, [w](const auto& p) { return p.get() == w; });
  }

  std::size_t next_;
  std::size_t left_;
  Pacer* pacer_;
  rt::Duration period_;
  rt::TimePoint due_;
  std::shared_ptr<void> timer_;
};

RecorderConfig bench_config() {
  RecorderConfig c;
  for (std::size_t i = 0; i < kChannels; ++i) {
    c.channels.push_back({.topic = "/ZH2J0001/joints_" + std::to_string(i), .source_path = std::nullopt,
                          .device_sn = "ZH2J0001", .expected_rate_hz = 0, .schema_id = 291,
                          .scope = ChannelScope::Device});
  }
  return c;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  RecordingSummary summary;
};

// Records until the encoder has taken (or the queue dropped) every record, then stops.
std::optional<Run> record(const rt::RuntimeHandle& rt, std::size_t per_channel, Pacer* pacer, rt::Duration period,
                          benchmark::State& state) {
  const auto file = bench_file();
  RecorderHooks hooks;
  hooks.stop_telemetry = [](std::uint64_t) {};
  hooks.before_write = [pacer](std::uint64_t n) { pacer->on_taken(n); };
  const OpenSource open = [&, i = std::size_t{0}](const ChannelConfig&) mutable
      -> std::expected<RecordingSubscriptionPtr, RecordingError> {
    return std::make_unique<BenchSource>(i++ * 1000, per_channel, pacer, period);
  };
  auto body = [&]() -> asio::awaitable<std::optional<Run>> {
    const double wall = wall_now();
    const double cpu = process_cpu_now();
    auto h = start_recorder_with(file, bench_config(), {"ZH2J0001"}, open, hooks);
    if (!h) {
      state.SkipWithError(h.error().to_string().c_str());
      co_return std::nullopt;
    }
    auto progress = h->progress();
    const std::uint64_t total = per_channel * kChannels;
    while (pacer->taken.load() + progress.borrow().frames_dropped < total) {
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    auto r = co_await h->stop();
    Run run{wall_now() - wall, process_cpu_now() - cpu, {}};
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      co_return std::nullopt;
    }
    run.summary = std::move(r->summary);
    co_return run;
  };
  auto run = rt->block_on(body());
  std::filesystem::remove(file);
  return run;
}

double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Lz4Run {
  double seconds = 0;
  double cpu_seconds = 0;
};

Lz4Run lz4_run(std::size_t total_records) {
  constexpr std::size_t kChunk = 4 << 20;
  std::vector<std::uint8_t> in;
  in.reserve(kPoolRecords * kRecordSize);
  for (const auto& r : records()) in.insert(in.end(), r.begin(), r.end());
  LZ4F_cctx* cctx = nullptr;
  LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  std::vector<std::uint8_t> out(LZ4F_compressFrameBound(kChunk, &prefs));
  const std::size_t total = total_records * kRecordSize;
  const double start = wall_now();
  const double cpu = thread_cpu_now();
  for (std::size_t done = 0; done < total; done += kChunk) {
    const std::size_t at = done % (in.size() - kChunk + 1);
    std::size_t n = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
    n += LZ4F_compressUpdate(cctx, out.data() + n, out.size() - n, in.data() + at, kChunk, nullptr);
    n += LZ4F_compressEnd(cctx, out.data() + n, out.size() - n, nullptr);
    benchmark::DoNotOptimize(n);
  }
  const Lz4Run run{wall_now() - start, thread_cpu_now() - cpu};
  LZ4F_freeCompressionContext(cctx);
  return run;
}

rt::RuntimeHandle bench_runtime() {
  rt::RuntimeOptions o;
  o.workers = 3;
  o.thread_name = "recorder-bench";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

void BM_RecorderVsLz4(benchmark::State& state) {
  records();
  auto rt = bench_runtime();
  constexpr double kBytes = static_cast<double>(kThroughputRecords * kRecordSize);
  for (auto _ : state) {
    double raw = 1e9, recorder = 1e9, raw_cpu = 1e9, recorder_cpu = 1e9;
    std::uint64_t dropped = 0;
    for (int round = 0; round < 3; ++round) {
      const Lz4Run lz4 = lz4_run(kThroughputRecords);
      raw = std::min(raw, lz4.seconds);
      raw_cpu = std::min(raw_cpu, lz4.cpu_seconds);
      Pacer pacer;
      auto run = record(rt, kThroughputRecords / kChannels, &pacer, rt::Duration::zero(), state);
      if (!run) return;
      recorder = std::min(recorder, run->seconds);
      recorder_cpu = std::min(recorder_cpu, run->cpu_seconds);
      dropped += run->summary.dropped.total();
    }
    state.SetIterationTime(recorder);
    state.counters["lz4_MB/s"] = kBytes / raw / 1e6;
    state.counters["recorder_MB/s"] = kBytes / recorder / 1e6;
    state.counters["recorder/lz4"] = raw / recorder;
    // The same in CPU time (the recorder's whole process): what a machine busy with other work leaves.
    state.counters["cpu_lz4/recorder"] = raw_cpu / recorder_cpu;
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}
BENCHMARK(BM_RecorderVsLz4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecorderAt7kHz(benchmark::State& state) {
  records();
  auto rt = bench_runtime();
  constexpr std::size_t kPerChannel = 10'000;  // 10 s at 1 kHz
  for (auto _ : state) {
    Pacer pacer;
    auto run = record(rt, kPerChannel, &pacer, std::chrono::milliseconds(1), state);
    if (!run) return;
    state.SetIterationTime(run->seconds);
    const double frames = static_cast<double>(run->summary.messages_written);
    state.counters["frames"] = frames;
    state.counters["cpu_us/frame"] = run->cpu_seconds / frames * 1e6;
    state.counters["dropped"] = static_cast<double>(run->summary.dropped.total());
  }
}
BENCHMARK(BM_RecorderAt7kHz)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
