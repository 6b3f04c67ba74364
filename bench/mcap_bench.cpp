// The MCAP writer with LZ4 chunks against LZ4 frames of the same message bytes alone: 1 GiB of
// 1 KiB device-like JSON records, in 4 MiB chunks as the recorder writes them. The file goes to
// /dev/shm when there is one, so that the disk's speed does not hide the writer's own cost. Times
// are the thread's CPU time (user and system), which a machine busy with other work disturbs less
// than the wall clock; both sides run on one thread.
#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zarn/recording/mcap/writer.hpp"

namespace {

using namespace zarn::recording::mcap;

constexpr std::size_t kMessageSize = 1024;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunkSize = 4 << 20;
constexpr std::size_t kPoolSize = 64 << 20;  // distinct messages, cycled through

// Messages back to back: a record header, then numbers that change from message to message.
const std::vector<std::uint8_t>& pool() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    out.reserve(kPoolSize);
    std::uint64_t x = 46;
    for (std::size_t n = 0; out.size() < kPoolSize; ++n) {
      std::string m = R"({"header":{"seq":)" + std::to_string(n) + R"(,"timestamp_us":)" + std::to_string(n * 1000) +
                      R"(,"frame_id":"hand"},"joints":[)";
      while (m.size() < kMessageSize) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        m += R"({"nid":)" + std::to_string((x >> 60) + 1) + R"(,"position":)" + std::to_string((x >> 33) % 100000) +
             R"(,"velocity":)" + std::to_string((x >> 20) % 1000) + "},";
      }
      m.resize(kMessageSize);
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  }();
  return bytes;
}

std::filesystem::path bench_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// LZ4 frames of the message bytes alone, chunk by chunk, with a reused context.
double raw_lz4_seconds() {
  const auto& bytes = pool();
  LZ4F_cctx* cctx = nullptr;
  LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = kChunkSize;
  std::vector<std::uint8_t> out(LZ4F_compressFrameBound(kChunkSize, &prefs));
  const double start = cpu_now();
  for (std::size_t done = 0; done < kTotal; done += kChunkSize) {
    const std::uint8_t* src = bytes.data() + done % kPoolSize;
    std::size_t n = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
    n += LZ4F_compressUpdate(cctx, out.data() + n, out.size() - n, src, kChunkSize, nullptr);
    n += LZ4F_compressEnd(cctx, out.data() + n, out.size() - n, nullptr);
    benchmark::DoNotOptimize(n);
  }
  const double s = cpu_now() - start;
  LZ4F_freeCompressionContext(cctx);
  return s;
}

// The writer's defaults, or the recorder's: in place, chunks closed after 1 s at the latest, data
// synced every second (on the writer's own thread, which the thread CPU time leaves out).
Options writer_options(Compression compression, bool recorder) {
  Options options{.compression = compression, .chunk_size = kChunkSize};
  if (recorder) {
    options.placement = InPlace{};
    options.max_chunk_age = std::chrono::seconds(1);
    options.sync_interval = std::chrono::seconds(1);
  }
  return options;
}

double writer_seconds(const Options& options, benchmark::State& state) {
  const auto& bytes = pool();
  const auto path = bench_dir() / ("zarn-bench-" + std::to_string(::getpid()) + ".mcap");
  const double start = cpu_now();
  auto w = Writer::create(path, options);
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return 1;
  }
  const auto channel = w->add_channel(0, "/hand/joint_states", "json");
  std::uint32_t seq = 0;
  for (std::size_t done = 0; done < kTotal; done += kMessageSize, ++seq) {
    const std::uint64_t t = 1'700'000'000'000'000'000 + std::uint64_t{seq} * 1'000'000;
    auto ok = w->write_message({.channel_id = *channel,
                                .sequence = seq,
                                .log_time = t,
                                .publish_time = t,
                                .data = {bytes.data() + done % kPoolSize, kMessageSize}});
    if (!ok) {
      state.SkipWithError(ok.error().message().c_str());
      return 1;
    }
  }
  auto stats = w->finish();
  const double s = cpu_now() - start;
  if (!stats) state.SkipWithError(stats.error().message().c_str());
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
  return s;
}

// Best of three rounds each, taken in turns, so that a busy machine slows both alike. Argument 1:
// the recorder's options.
void BM_WriterLz4VsRawLz4(benchmark::State& state) {
  pool();
  const auto options = writer_options(Compression::Lz4, state.range(0) != 0);
  for (auto _ : state) {
    double raw = 1e9, writer = 1e9;
    for (int round = 0; round < 3; ++round) {
      raw = std::min(raw, raw_lz4_seconds());
      writer = std::min(writer, writer_seconds(options, state));
    }
    state.SetIterationTime(writer);
    state.counters["raw_lz4_MB/s"] = kTotal / raw / 1e6;
    state.counters["writer_MB/s"] = kTotal / writer / 1e6;
    state.counters["writer/raw"] = raw / writer;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_WriterLz4VsRawLz4)
    ->ArgName("recorder")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// For scale: the other two chunk forms.
void BM_Writer(benchmark::State& state) {
  pool();
  const auto compression = static_cast<Compression>(state.range(0));
  for (auto _ : state) state.SetIterationTime(writer_seconds(writer_options(compression, false), state));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Writer)
    ->ArgName("compression")
    ->Arg(static_cast<int>(Compression::None))
    ->Arg(static_cast<int>(Compression::Zstd))
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
