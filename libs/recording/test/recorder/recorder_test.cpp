// The recorder on a runtime thread pool over fed hub subscriptions: log times, receive errors, the drain at the
// finish, a released handle, a finish waiting for the disk, a failed channel, a closed control queue and a full
// disk; every file is read back by the outside reader.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fed_source.hpp"
#include "journal.hpp"
#include "manager/manager_support.hpp"
#include "outside_reader.hpp"
#include "recorder/tasks.hpp"
#include "small_tmpfs.hpp"
#include "stop_on.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::recording {
namespace recorder_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;
using mcap::testing::TempDir;
using nlohmann::json;
using test::FedSources;
using test::stop_on;
using test::tactile_bytes;
using test::tactile_config;
using sdk::test::eventually;

rt::RuntimeHandle pool() {
  rt::RuntimeOptions o;
  o.workers = 3;
  o.thread_name = "recorder-test";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

// start_recorder_with on a worker of the pool, as the front end calls it.
std::expected<RecordingHandle, RecordingError> start_on(const rt::RuntimeHandle& rt, const std::filesystem::path& file,
                                                        const RecorderConfig& config, FedSources& fed,
                                                        RecorderHooks hooks = {}) {
  auto start = [&]() -> asio::awaitable<std::expected<RecordingHandle, RecordingError>> {
    co_return start_recorder_with(file, config, {"ZG1TEST"}, fed.opener(), std::move(hooks));
  };
  return rt->block_on(start());
}

std::vector<json> messages_of(const json& report) { return report.at("indexed").at("messages").get<std::vector<json>>(); }

struct TelemetryCount {
  std::shared_ptr<std::atomic<int>> events = std::make_shared<std::atomic<int>>(0);
  std::function<void(std::uint64_t)> sink() {
    return [e = events](std::uint64_t) { ++*e; };
  }
};

TEST(Recorder, LogTimesNeverGoBackAndPublishTimesStay) {
  auto rt = pool();
  TempDir dir;
  FedSources fed;
  // Receive times 5000, 3000, 7000 ns; the frames carry no source time (timestamp 0).
  auto times = std::make_shared<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{5000, 3000, 7000});
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  RecorderHooks hooks;
  hooks.receive_clock = [times, next] { return (*times)[std::min(next->fetch_add(1), times->size() - 1)]; };
  TelemetryCount telemetry;
  hooks.stop_telemetry = telemetry.sink();
  auto h = start_on(rt, dir / "r.mcap", tactile_config({"tactile"}), fed, hooks);
  ASSERT_TRUE(h) << h.error().to_string();
  for (std::uint32_t seq = 0; seq < 3; ++seq) fed.send("tactile", tactile_bytes(seq, 0));
  ASSERT_TRUE(eventually([&] { return h->progress().borrow().messages_written == 3 || next->load() == 3; }));
  auto r = stop_on(rt, *h);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->channel_failure);
  EXPECT_EQ(telemetry.events->load(), 1);

  const auto m = messages_of(mcap::testing::read_back(dir / "r.mcap"));
  ASSERT_EQ(m.size(), 3u);
  const std::pair<const char*, const char*> want[] = {{"5000", "5000"}, {"5000", "3000"}, {"7000", "7000"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i].at("logTime"), want[i].first) << i;
    EXPECT_EQ(m[i].at("publishTime"), want[i].second) << i;
    EXPECT_EQ(m[i].at("sequence"), i);
  }
  auto again = stop_on(rt, *h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "not recording");
}

// Nine errors and a record: the count starts again. Ten in a row end the channel; the stop gives that failure
// with the summary of the finished file, and sends no telemetry. The other channel records on.
TEST(Recorder, TenReceiveErrorsFailTheChannelAndTheStopSaysSo) {
  auto rt = pool();
  TempDir dir;
  FedSources fed;
  TelemetryCount telemetry;
  RecorderHooks hooks;
  hooks.stop_telemetry = telemetry.sink();
  log::Capture cap;
  auto h = start_on(rt, dir / "r.mcap", tactile_config({"flaky", "steady"}), fed, hooks);
  ASSERT_TRUE(h) << h.error().to_string();
  std::uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 9; ++i) fed.send("flaky", test::garbage());
    fed.send("flaky", tactile_bytes(seq++, 1));
  }
  fed.send("steady", tactile_bytes(0, 1));
  ASSERT_TRUE(eventually([&] { return h->progress().borrow().messages_written == 4; }));
  for (int i = 0; i < 10; ++i) fed.send("flaky", test::garbage());
  ASSERT_TRUE(eventually([&] {
    return cap.count(log::Level::Error, "zarn_recording::recorder",
                     "Stopping channel recorder after too many consecutive recv errors") == 1;
  }));
  fed.send("flaky", tactile_bytes(seq++, 1));  // nobody takes it any more
  fed.send("steady", tactile_bytes(1, 1));
  ASSERT_TRUE(eventually([&] { return h->progress().borrow().messages_written == 5; }));

  auto r = stop_on(rt, *h);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->channel_failure);
  EXPECT_TRUE(r->channel_failure->to_string().starts_with(
      "channel recorder error: channel 1 exceeded recv error threshold after 10 consecutive failures: encode error: "))
      << r->channel_failure->to_string();
  EXPECT_EQ(cap.count(log::Level::Error, "zarn_recording::recorder", "Subscription recv error channel_id=1"), 37u);
  EXPECT_EQ(cap.count(log::Level::Error, "zarn_recording::handle",
                      "Channel recorder task reported a permanent failure task_index=0"),
            1u);
  EXPECT_EQ(r->summary.messages_written, 5u);
  ASSERT_EQ(r->summary.frames.size(), 2u);
  EXPECT_EQ(r->summary.frames[0].written, 3u);
  EXPECT_EQ(r->summary.frames[1].written, 2u);
  EXPECT_EQ(telemetry.events->load(), 0) << "a failed recording sends no stop event";
  EXPECT_EQ(mcap::testing::read_summary(dir / "r.mcap").at("counts"), (json{{"1", 3}, {"2", 2}}));
}

// The encoder is held on its first frame while the stop is asked for: the frames queued behind it are written
// before the file closes.
TEST(Recorder, FramesQueuedAtTheFinishAreWritten) {
  auto rt = pool();
  TempDir dir;
  FedSources fed;
  std::atomic<bool> release{false};
  RecorderHooks hooks;
  hooks.before_write = [&](std::uint64_t taken) {
    while (taken == 0 && !release) std::this_thread::sleep_for(1ms);
  };
  auto h = start_on(rt, dir / "r.mcap", tactile_config({"a", "b"}), fed, hooks);
  ASSERT_TRUE(h) << h.error().to_string();
  for (std::uint32_t seq = 0; seq < 500; ++seq) {
    fed.send("a", tactile_bytes(seq, seq + 1));
    fed.send("b", tactile_bytes(seq, seq + 1));
  }
  std::this_thread::sleep_for(200ms);  // the channel tasks queue everything
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // the stop has cancelled the channels by then
    release = true;
  });
  auto r = stop_on(rt, *h);
  releaser.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->summary.messages_written, 1000u);
  EXPECT_EQ(r->summary.dropped, FrameDrops{});
  for (const auto& f : r->summary.frames) EXPECT_EQ(f.received, 500u) << f.topic;
  const json file = mcap::testing::read_summary(dir / "r.mcap");
  EXPECT_EQ(file.at("counts"), (json{{"1", 500}, {"2", 500}}));
  EXPECT_TRUE(file.at("logTimesNonDecreasing").get<bool>());
  EXPECT_TRUE(file.at("sequencesInOrder").get<bool>());
}

bool finished_on_disk(const std::filesystem::path& file) {
  static constexpr char kMagic[] = "\x89MCAP0\r\n";
  std::ifstream in(file, std::ios::binary);
  in.seekg(-8, std::ios::end);
  char tail[8] = {};
  return in.read(tail, 8) && std::string_view(tail, 8) == std::string_view(kMagic, 8);
}

TEST(Recorder, AReleasedHandleStillFinishesTheFile) {
  auto rt = pool();
  TempDir dir;
  FedSources fed;
  {
    auto h = start_on(rt, dir / "r.mcap", tactile_config({"a"}), fed);
    ASSERT_TRUE(h) << h.error().to_string();
    for (std::uint32_t seq = 0; seq < 100; ++seq) fed.send("a", tactile_bytes(seq, seq + 1));
    ASSERT_TRUE(eventually([&] { return h->progress().borrow().messages_written == 100; }));
  }
  ASSERT_TRUE(eventually([&] { return finished_on_disk(dir / "r.mcap"); }));
  const json file = mcap::testing::read_summary(dir / "r.mcap");
  EXPECT_EQ(file.at("problems"), json::array());
  EXPECT_EQ(file.at("counts"), (json{{"1", 100}}));
}

// The finish waiting for the disk holds the worker it runs on; on a runtime of one worker (as the front end's)
// that worker first lends the runtime another thread, so that the command's other tasks (a second signal's) run.
TEST(Recorder, AFinishWaitingForTheDiskLeavesTheRuntimeRunning) {
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "recorder-test";
  auto rt = rt::Runtime::multi_thread(std::move(o)).value();
  TempDir dir;
  FedSources fed;
  std::atomic<bool> syncing{false}, released{false};
  auto file = std::make_shared<mcap::FileHooks>();
  file->sync = [&](mcap::SyncKind kind) {
    if (kind != mcap::SyncKind::File) return 0;
    syncing = true;
    for (auto until = std::chrono::steady_clock::now() + 10s; !released && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  };
  RecorderHooks hooks;
  hooks.file = file;
  auto h = start_on(rt, dir / "r.mcap", tactile_config({"a"}), fed, hooks);
  ASSERT_TRUE(h) << h.error().to_string();
  for (std::uint32_t seq = 0; seq < 10; ++seq) fed.send("a", tactile_bytes(seq, seq + 1));
  ASSERT_TRUE(eventually([&] { return h->progress().borrow().messages_written == 10; }));
  // The handle goes in as an argument: a coroutine lambda's captures die with the temporary closure.
  auto stopping = rt::spawn(rt, [](auto& handle) -> asio::awaitable<StopResult> { co_return co_await handle.stop(); }(*h));
  ASSERT_TRUE(eventually([&] { return syncing.load(); }));
  auto other = rt::spawn(rt, []() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_TRUE(eventually([&] { return other.is_finished(); })) << "the runtime waits for the disk";
  released = true;
  auto stopped = stopping.join_blocking();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped) << stopped->error().to_string();
  EXPECT_EQ(mcap::testing::read_summary(dir / "r.mcap").at("counts"), (json{{"1", 10}}));
}

// Every sender of the control queue gone without a finish: the encoder closes the file as it stands, without
// writing what waits in the frame queue.
TEST(Recorder, AClosedControlQueueFinishesWithoutDraining) {
  auto rt = pool();
  TempDir dir;
  auto enc = create_mcap_writer(dir / "r.mcap", RecordingCompression::Lz4, 1 << 20);
  ASSERT_TRUE(enc);
  auto id = mcap_register_channel(*enc, "a", "jsonschema", "{}");
  ASSERT_TRUE(id);
  auto [frame_tx, frame_rx] = rt::mpsc::channel<RecordedFrame>(kFrameQueueCapacity);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(frame_tx.try_send(RecordedFrame{"{}", *id, i + 1, i + 1}));
  auto [control_tx, control_rx] = rt::mpsc::channel<EncoderControl>(kControlQueueCapacity);
  { auto gone = std::move(control_tx); }
  auto [progress_tx, progress_rx] = rt::watch::channel<RecorderProgress>({});
  auto [quality_tx, quality_rx] = rt::watch::channel<QualitySnapshot>({});
  const QualityChannel channels[] = {{*id, 0, "/a"}};
  EncoderState es{.encoder = std::move(*enc),
                  .frames = std::move(frame_rx),
                  .control = std::move(control_rx),
                  .channels = {{*id, "/a", std::make_shared<ChannelCounters>()}},
                  .quality = new_quality_state(channels, std::move(progress_tx), std::move(quality_tx),
                                               new_alert_manager(), 0),
                  .last_log_time = 0,
                  .started = {},
                  .refused = {},
                  .storage_error = std::nullopt,
                  .frames_taken = 0,
                  .before_write = {}};
  rt->block_on(encoder_task(std::move(es)));
  const json file = mcap::testing::read_summary(dir / "r.mcap");
  EXPECT_EQ(file.at("problems"), json::array());
  EXPECT_EQ(file.at("counts"), json::object());
}

TEST(Recorder, StartFailures) {
  auto rt = pool();
  TempDir dir;
  FedSources fed;
  {
    auto h = start_on(rt, dir / "none.mcap", RecorderConfig{}, fed);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "invalid config: no channels configured");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.mcap"));
  }
  {  // off the runtime
    auto h = start_recorder_with(dir / "off.mcap", tactile_config({"a"}), {}, fed.opener());
    ASSERT_FALSE(h);
    EXPECT_FALSE(std::filesystem::exists(dir / "off.mcap"));
  }
  struct Case {
    const char* name;
    ChannelConfig channel;
    std::string error;
  };
  auto channel = [](std::string topic, std::optional<std::string> sn, std::uint16_t schema, ChannelScope scope) {
    ChannelConfig c;
    c.topic = std::move(topic);
    c.device_sn = std::move(sn);
    c.schema_id = schema;
    c.scope = scope;
    return c;
  };
  const Case cases[] = {
      {"unknown device", channel("a", "ZG1NOPE", 256, ChannelScope::Device), "invalid config: device 'ZG1NOPE' not found"},
      {"no serial", channel("a", std::nullopt, 256, ChannelScope::Device),
       "invalid config: channel 'a' has Device scope but no device_sn"},
      {"unsupported schema", channel("tf", std::nullopt, 13, ChannelScope::Global), "unsupported schema: 0x000D"},
  };
  for (const auto& c : cases) {
    const auto file = dir / (std::string(c.name) + ".mcap");
    RecorderConfig config;
    config.channels = {c.channel};
    auto start = [&]() -> asio::awaitable<std::expected<RecordingHandle, RecordingError>> {
      co_return start_recorder(file, config, {});
    };
    auto h = rt->block_on(start());
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().to_string(), c.error) << c.name;
    // The file holds what was registered, finished.
    const json report = mcap::testing::read_summary(file);
    EXPECT_EQ(report.at("channels").size(), 1u) << c.name;
    EXPECT_EQ(report.at("problems"), json::array()) << c.name;
  }
}

// A full disk while recording: the encoder stops writing, says so at once, counts what still arrives as lost and
// finishes the file into its reserve. The file is whole, and the counts agree with it.
TEST(Recorder, AFullDiskEndsTheWritingNotTheFile) {
  TempDir out;
  const auto result = mcap::testing::in_small_tmpfs(2 << 20, [&](const std::filesystem::path& fs) -> json {
    auto rt = pool();
    FedSources fed(1 << 16);
    RecorderConfig config = tactile_config({"a", "b"});
    config.chunk_size = 64 * 1024;
    config.compression = RecordingCompression::None;
    auto h = start_on(rt, fs / "recording.mcap", config, fed);
    if (!h) return {{"error", h.error().to_string()}};
    auto progress = h->progress();
    std::uint32_t seq = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!progress.borrow().storage_error && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 50; ++i, ++seq) {
        fed.send("a", tactile_bytes(seq, seq + 1, 256));
        fed.send("b", tactile_bytes(seq, seq + 1, 256));
      }
      std::this_thread::sleep_for(2ms);
    }
    const auto storage_error = progress.borrow().storage_error;
    for (int i = 0; i < 100; ++i, ++seq) fed.send("a", tactile_bytes(seq, seq + 1, 256));
    // Every frame sent is taken in, written or counted lost, before the stop (the checks below tell if not).
    const std::uint64_t sent = 2 * std::uint64_t{seq} - 100;  // the loop's to both channels, then 100 to "a"
    (void)eventually([&] {
      const RecorderProgress p = progress.borrow();
      return p.messages_written + p.frames_dropped >= sent;
    }, 20s);
    auto r = stop_on(rt, *h);
    if (!r) return {{"error", r.error().to_string()}};
    std::error_code ec;
    std::filesystem::copy_file(fs / "recording.mcap", out / "recording.mcap", ec);
    json frames = json::array();
    for (const auto& f : r->summary.frames) {
      frames.push_back({{"id", f.channel_id}, {"received", f.received}, {"written", f.written},
                        {"queue_full", f.dropped.queue_full}, {"write_lost", f.dropped.write_lost}});
    }
    return {{"published", storage_error.value_or("")},
            {"summary", r->summary.storage_error.value_or("")},
            {"failure", r->channel_failure ? r->channel_failure->to_string() : ""},
            {"messages", r->summary.messages_written},
            {"frames", frames}};
  });
  if (result.is_null()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_TRUE(result.at("published").get<std::string>().starts_with("disk full: ")) << result.dump();
  EXPECT_EQ(result.at("summary"), result.at("published"));
  EXPECT_EQ(result.at("failure"), "");
  const json file = mcap::testing::read_summary(out / "recording.mcap");
  EXPECT_EQ(file.at("problems"), json::array());
  std::uint64_t in_file = 0;
  for (const auto& f : result.at("frames")) {
    const auto id = std::to_string(f.at("id").get<int>());
    const auto written = f.at("written").get<std::uint64_t>();
    EXPECT_EQ(file.at("counts").value(id, 0u), written) << id;
    EXPECT_EQ(f.at("received").get<std::uint64_t>(),
              written + f.at("queue_full").get<std::uint64_t>() + f.at("write_lost").get<std::uint64_t>())
        << f.dump();
    in_file += written;
  }
  EXPECT_EQ(result.at("messages").get<std::uint64_t>(), in_file);
  EXPECT_GE(result.at("frames")[0].at("write_lost").get<std::uint64_t>(), 100u) << "what came after the full disk";
}

}  // namespace
}  // namespace recorder_test
}  // namespace zarn::recording
