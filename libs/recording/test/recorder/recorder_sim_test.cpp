// The recorder on simulated devices at their native rates, over UDP loopback: the file holds exactly what the
// devices put on the wire, and what it does not hold is counted under its cause.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <thread>

#include "journal.hpp"
#include "manager/manager_support.hpp"
#include "outside_reader.hpp"
#include "stop_on.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::recording {
namespace recorder_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using mcap::testing::TempDir;
using nlohmann::json;
using sdk::test::ManagerUnderTest;
using sdk::test::quick;
using sdk::test::start_sim;
using test::stop_on;

struct Stream {
  sim::Simulator* sim;
  std::string path;
  std::uint16_t schema_id;
};

// A glove, a ZH2 and a ZH1 on one SDK manager, and the native streams of each.
struct Rig {
  std::unique_ptr<sim::Simulator> glove = start_sim("ZG1J7401", sim::DeviceType::Glove);
  std::unique_ptr<sim::Simulator> zh2 = start_sim("ZH2J7402", sim::DeviceType::Zh2);
  std::unique_ptr<sim::Simulator> zh1 = start_sim("ZH1J7403", sim::DeviceType::Zh1);
  ManagerUnderTest m{{glove.get(), zh2.get(), zh1.get()}};
  std::map<std::string, sdk::Device> devices;
  std::vector<Stream> streams;
  RecorderConfig config;

  Rig() {
    for (auto* s : {glove.get(), zh2.get(), zh1.get()}) {
      auto dev = m.manager->connect_target(sdk::ConnectTarget::by_address(s->udp_address()), sn_of(s), quick());
      EXPECT_TRUE(dev) << dev.error().to_string();
      if (dev) devices.emplace(sn_of(s), std::move(*dev));
    }
    streams.push_back({glove.get(), "emf_raw_data", 260});
    for (const char* imu : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
      streams.push_back({glove.get(), std::string("imu_raw/") + imu, 261});
    }
    streams.push_back({zh2.get(), "realtime_stream", 291});
    streams.push_back({zh1.get(), "joint/states", 529});
    streams.push_back({zh1.get(), "sim/ticks", 3});
    for (const auto& s : streams) {
      const std::string sn = sn_of(s.sim);
      EXPECT_TRUE(validate_device_channel(config, {.topic = "/" + sn + "/" + s.path,
                                                   .source_path = s.path,
                                                   .device_sn = sn,
                                                   .expected_rate_hz = 0,
                                                   .schema_id = s.schema_id,
                                                   .scope = ChannelScope::Device}));
    }
  }

  static std::string sn_of(sim::Simulator* s) { return s == nullptr ? "" : s->model().identity().sn; }

  void set_faults(const sim::Faults& f) {
    for (auto* s : {glove.get(), zh2.get(), zh1.get()}) s->set_faults(f);
  }
  // The recorder's stream of `s` as its simulator counts it.
  static std::optional<sim::StreamView> view_of(const Stream& s) {
    auto all = s.sim->streams();
    auto it = std::ranges::find_if(all, [&](const sim::StreamView& v) {
      return v.path == s.path && v.kind == sim::StreamKind::Subscribed;
    });
    if (it == all.end()) return std::nullopt;
    return *it;
  }
  static std::uint64_t sent_of(const Stream& s) { return view_of(s).value_or(sim::StreamView{}).sent; }

  // Every stream silenced and its counts kept (the recorder's stop closes the streams), and what was on its
  // way taken in: each simulator has marked the stream stopped, and the recorder has written or counted as many
  // frames as they sent.
  void silence(const RecordingHandle& h) {
    sim::Faults stop;
    stop.streams.emplace_back().stop = true;
    set_faults(stop);
    const auto until = std::chrono::steady_clock::now() + 20s;
    const auto stopped = [&] {
      return std::ranges::all_of(streams, [&](const Stream& s) { return view_of(s).value_or(sim::StreamView{}).stopped; });
    };
    while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::uint64_t sent = 0;
    for (const auto& s : streams) {
      const auto v = view_of(s);
      EXPECT_TRUE(v) << "no stream " << s.path;
      EXPECT_TRUE(v && v->stopped) << s.path;
      views.push_back(v.value_or(sim::StreamView{}));
      sent += views.back().sent;
    }
    const auto progress = h.progress();
    const auto accounted = [&] {
      const RecorderProgress p = progress.borrow();
      return p.messages_written + p.frames_dropped >= sent;
    };
    while (!accounted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  std::vector<sim::StreamView> views;  // by stream, once silenced
};

rt::RuntimeHandle rig_pool() {
  rt::RuntimeOptions o;
  o.workers = 4;
  o.thread_name = "recorder-sim";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

std::expected<RecordingHandle, RecordingError> start_on_rig(const rt::RuntimeHandle& rt, Rig& rig,
                                                            const std::filesystem::path& file,
                                                            RecorderHooks hooks = {}) {
  auto start = [&]() -> asio::awaitable<std::expected<RecordingHandle, RecordingError>> {
    co_return start_recorder(file, rig.config, rig.devices, std::move(hooks));
  };
  return rt->block_on(start());
}

TEST(RecorderOnDevices, TenSecondsAtFullRateHoldEveryFrameSent) {
  Rig rig;
  ASSERT_EQ(rig.devices.size(), 3u);
  auto rt = rig_pool();
  TempDir dir;
  auto h = start_on_rig(rt, rig, dir / "recording.mcap");
  ASSERT_TRUE(h) << h.error().to_string();
  // Ten seconds, and on where a loaded machine (or a sanitizer build) slows a simulated stream: until each has
  // sent more than the 1000 frames checked below.
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::this_thread::sleep_for(10s);
  auto short_of_frames = [&] {
    for (const auto& s : rig.streams) {
      if (rig.sent_of(s) <= 1000u) return true;
    }
    return false;
  };
  while (short_of_frames() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  rig.silence(*h);
  auto r = stop_on(rt, *h);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(r->channel_failure) << r->channel_failure->to_string();

  const json file = mcap::testing::read_summary(dir / "recording.mcap");
  EXPECT_EQ(file.at("problems"), json::array());
  EXPECT_TRUE(file.at("logTimesNonDecreasing").get<bool>());
  EXPECT_EQ(file.at("indexedCounts"), file.at("counts"));
  bool info = false;
  for (const auto& m : file.at("metadata")) info = info || m.at("name") == "recording_info";
  EXPECT_TRUE(info);
  ASSERT_EQ(r->summary.frames.size(), rig.streams.size());
  for (std::size_t i = 0; i < rig.streams.size(); ++i) {
    const auto& s = rig.streams[i];
    const auto id = std::to_string(i + 1);
    const auto sent = rig.views[i].sent;
    EXPECT_GT(sent, 1000u) << s.path;
    EXPECT_EQ(file.at("counts").value(id, 0u), sent) << s.path;
    EXPECT_EQ(r->summary.frames[i].written, sent) << s.path;
    EXPECT_EQ(r->summary.frames[i].dropped, FrameDrops{}) << s.path;
    const json& schema = file.at("schemas").at(i);
    EXPECT_EQ(schema.at("name"), rig.config.channels[i].topic);
    EXPECT_EQ(schema.at("encoding"), "jsonschema");
    EXPECT_EQ(schema.at("data"), std::string(*schema_registry_lookup(s.schema_id))) << s.path;
  }
  EXPECT_EQ(r->summary.dropped, FrameDrops{});
}

// Frames a device numbered and kept off the wire are the sequence gaps of their channel.
TEST(RecorderOnDevices, WithheldFramesAreSequenceGaps) {
  Rig rig;
  ASSERT_EQ(rig.devices.size(), 3u);
  sim::Faults faults;
  for (const char* topic : {"imu_raw/palm", "realtime_stream"}) {
    auto& rule = faults.streams.emplace_back();
    rule.topic = topic;
    rule.every = 50;
    rule.drop = true;
  }
  rig.set_faults(faults);
  auto rt = rig_pool();
  TempDir dir;
  auto h = start_on_rig(rt, rig, dir / "recording.mcap");
  ASSERT_TRUE(h) << h.error().to_string();
  std::this_thread::sleep_for(3s);
  // The last frames before the silence are ones that were sent: two more of every stream once nothing is withheld.
  std::vector<std::uint64_t> before;
  for (const auto& s : rig.streams) before.push_back(rig.sent_of(s));
  rig.set_faults({});
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < rig.streams.size(); ++i) {
    while (rig.sent_of(rig.streams[i]) < before[i] + 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  rig.silence(*h);
  auto r = stop_on(rt, *h);
  ASSERT_TRUE(r) << r.error().to_string();
  for (std::size_t i = 0; i < rig.streams.size(); ++i) {
    const auto& s = rig.streams[i];
    const auto& v = rig.views[i];
    const auto& f = r->summary.frames[i];
    EXPECT_EQ(f.written, v.sent) << s.path;
    EXPECT_EQ(f.dropped.sequence_gap, v.withheld) << s.path;
    if (s.path == "imu_raw/palm" || s.path == "realtime_stream") {
      EXPECT_GT(v.withheld, 10u) << s.path;
    }
  }
}

// An encoder held up for 2 s: the queue fills and drops the newest frames; everything the devices sent is in the
// file or counted.
TEST(RecorderOnDevices, AStalledEncoderLosesOnlyCountedFrames) {
  Rig rig;
  ASSERT_EQ(rig.devices.size(), 3u);
  auto rt = rig_pool();
  TempDir dir;
  RecorderHooks hooks;
  hooks.before_write = [](std::uint64_t taken) {
    if (taken == 2000) std::this_thread::sleep_for(2s);
  };
  auto h = start_on_rig(rt, rig, dir / "recording.mcap", hooks);
  ASSERT_TRUE(h) << h.error().to_string();
  std::this_thread::sleep_for(5s);
  rig.silence(*h);
  auto r = stop_on(rt, *h);
  ASSERT_TRUE(r) << r.error().to_string();
  const json file = mcap::testing::read_summary(dir / "recording.mcap");
  for (std::size_t i = 0; i < rig.streams.size(); ++i) {
    const auto& s = rig.streams[i];
    const auto sent = rig.views[i].sent;
    const auto& f = r->summary.frames[i];
    EXPECT_EQ(file.at("counts").value(std::to_string(i + 1), 0u), f.written) << s.path;
    EXPECT_EQ(f.dropped.total(), sent - f.written) << s.path;
  }
  EXPECT_GT(r->summary.dropped.queue_full, 0u);
  EXPECT_EQ(r->summary.dropped.total(), r->summary.dropped.queue_full + r->summary.dropped.sequence_gap);
}

}  // namespace
}  // namespace recorder_sim_test
}  // namespace zarn::recording
