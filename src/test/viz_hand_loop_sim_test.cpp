// The ZH2 render loop against the simulated hand with its fingertip sensors: the SDK's subscriptions, the
// metadata read from the device, and the real hand viewer, read back by a client of its data server.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>

#include "viz/hand/runtime.hpp"
#include "viz_lines.hpp"
#include "viz_model_fixture.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sim/fingertip_sensors.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/velna/format.hpp"

// After Eigen: the resolver header it pulls in defines a macro Eigen uses as a name.
#include <httplib.h>

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;
using namespace std::chrono_literals;

using test::Lines;

// Everything the data server sends one client, until the server ends the stream. The messages are read as the
// test asks for them, each byte once, so polling a long stream costs only what arrived since the last poll.
struct Reader {
  explicit Reader(std::uint16_t port) : thread([this, port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    auto res = client.Get("/proxy", [this](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      pending.insert(pending.end(), data, data + n);
      return true;
    });
    std::lock_guard lock(m);
    end = res ? "ended after status " + std::to_string(res->status) : "ended: " + httplib::to_string(res.error());
  }) {}
  // The whole messages that have arrived so far.
  const std::vector<velna::Message>& messages_so_far() {
    std::vector<std::uint8_t> fresh;
    {
      std::lock_guard lock(m);
      fresh.swap(pending);
    }
    stream.feed(fresh);
    while (auto message = stream.next()) decoded.push_back(std::move(*message));
    return decoded;
  }
  std::vector<velna::Message> messages() {
    thread.join();
    messages_so_far();
    EXPECT_FALSE(stream.error().has_value());
    EXPECT_EQ(stream.buffered(), 0u) << "the stream ends with a whole message";
    return decoded;
  }
  // How the stream went, for a failure's message.
  std::string state() {
    std::lock_guard lock(m);
    return std::to_string(decoded.size()) + " messages, " + end.value_or("still reading");
  }
  std::mutex m;
  std::vector<std::uint8_t> pending;  // under m
  std::optional<std::string> end;     // under m
  velna::StreamReader stream;
  std::vector<velna::Message> decoded;
  std::thread thread;
};

rt::RuntimeOptions test_runtime(std::size_t workers, std::shared_ptr<rt::Clock> clock = nullptr) {
  rt::RuntimeOptions o;
  o.workers = workers;
  o.clock = std::move(clock);
  return o;
}

std::optional<std::int64_t> sensor_ns(const velna::Message& m) {
  if (m.time_column) return m.time_column->values.at(0);
  for (const auto& t : m.times) {
    if (t.timeline == "sensor_time") return t.value;
  }
  return std::nullopt;
}

// The sensor times of the thumb's drawn readings (arrows), not of the fingertip only moved with the joints.
std::vector<std::int64_t> thumb_reading_times(const std::vector<velna::Message>& messages) {
  std::vector<std::int64_t> times;
  for (const auto& m : messages) {
    const auto t = sensor_ns(m);
    if (t && m.entity_path == "viz/hand/tactile/thumb" && m.component("Cylinders3D.lengths")) times.push_back(*t);
  }
  return times;
}

// Whether the ring's geometry was written again (its metadata changed) and a reading drawn with it after that.
bool ring_redrawn(const std::vector<velna::Message>& messages) {
  int geometry = 0;
  bool drawn = false;
  for (const auto& m : messages) {
    if (m.entity_path == "viz/hand/tactile/ring/taxels") ++geometry, drawn = false;
    if (geometry >= 2 && m.entity_path == "viz/hand/tactile/ring" && m.component("Cylinders3D.lengths")) drawn = true;
  }
  return drawn;
}

// The warnings other than staleness notes. A machine too loaded to pass the device's frames on for a second makes
// streams stale, as it should; besides those notes the warnings are exactly the ones a run provokes.
std::vector<std::string> besides_stale(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.ends_with(": no frame received for 1.0 s"); });
  return lines;
}

TEST(VizHandLoopSim, LiveFramesSilenceAndAMetadataSwitch) {
  std::shared_ptr<sim::FingertipSensors> sensors;
  // The host's own heartbeat period: five fingertip streams and the joint states for seconds on a loaded machine
  // could stall the 100 ms one past the device's 400 ms expiry, which ended every stream.
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) {
                                                                  auto s = sim::fit_fingertip_sensors(m);
                                                                  ASSERT_TRUE(s.has_value()) << s.error();
                                                                  sensors = *s;
                                                                },
                                                                .heartbeat_grant_ms = std::nullopt});
  ASSERT_TRUE(d && d->device);
  const sdk::Device& device = *d->device;
  const VizConfig config = make_viz_config();
  auto model = parse_hand_model(test::fixture_assets("right_hand.urdf"), HandSide::Right, config);
  ASSERT_TRUE(model.has_value()) << model.error().alternate();

  Lines warnings, err;
  HandStreams streams;
  auto joints = sdk::device_subscribe_typed<JointStateFrame>(device, "joint_states");
  ASSERT_TRUE(joints.has_value()) << joints.error().to_string();
  streams.joint.rx.emplace(std::move(*joints));
  streams.joint.active = true;
  FingertipDecoders decoders;
  for (std::size_t f = 0; f < 5; ++f) {
    read_fingertip_info(device, f, streams.tips[f], warnings.sink());
    ASSERT_TRUE(streams.tips[f].decoder.has_value()) << f;
    decoders[f] = streams.tips[f].decoder;
    auto sub = sdk::device_subscribe_typed<FingertipSensorData>(device, "fingertip/" + std::string(FINGER_NAMES[f]) + "/data");
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    streams.tips[f].rx.emplace(std::move(*sub));
    streams.tips[f].active = true;
  }
  auto viewer = start_hand_viewer({"SIM", false, IpAddress::parse("127.0.0.1"), false}, config, *model, decoders, true);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().alternate();
  Reader reader(viewer->live.server->port());

  auto runtime = *rt::Runtime::multi_thread(test_runtime(2));
  auto ctrl_c = *rt::CtrlC::listen();
  auto loop = rt::spawn(runtime, run_hand_render_loop(*viewer, *model, streams, device_fingertip_metadata(device), ctrl_c,
                                                      {warnings.sink(), err.sink()}));
  EXPECT_TRUE(sim::test::eventually([&] { return !thumb_reading_times(reader.messages_so_far()).empty(); }, 30s)) << reader.state();

  // The thumb falls silent for 1.5 s, and until the loop has seen it: on a loaded machine frames from before the
  // silence can arrive late enough to hide part of it.
  const std::uint32_t old_ring = decoders[3]->digest;
  sim::Faults quiet;
  quiet.streams.push_back(*sim::parse_stream_rule("topic=fingertip/thumb/data,drop"));
  d->sim->set_faults(quiet);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sim::test::eventually([&] { return warnings.count("thumb fingertip: no frame received for 1.0 s") >= 1; }, 30s));
  const auto before_return = thumb_reading_times(reader.messages_so_far());
  const std::int64_t last_before = before_return.empty() ? 0 : before_return.back();
  d->sim->set_faults({});
  // A slow run draws fewer frames in a given time: wait for the readings that show the thumb back.
  const auto thumb_back = [&] {
    const auto times = thumb_reading_times(reader.messages_so_far());
    return std::ranges::count_if(times, [&](std::int64_t t) { return t > last_before; }) >= 3;
  };
  EXPECT_TRUE(sim::test::eventually(thumb_back, 30s)) << reader.state();
  // Later gaps are not the silence's: the ring's metadata read below holds the loop up for as long as it takes.
  const std::size_t thumb_seen_back = thumb_reading_times(reader.messages_so_far()).size();

  // The ring's metadata changes under it.
  ASSERT_EQ(sensors->apply("replace=ring"), "ok");
  const std::uint32_t new_ring = sensors->info(3).digest;
  EXPECT_TRUE(sim::test::eventually([&] { return warnings.count("ring: metadata digest changed") == 1; }));
  // The refresh reads the metadata from the device, which a loaded machine can make slow.
  EXPECT_TRUE(sim::test::eventually([&] { return ring_redrawn(reader.messages_so_far()); }, 30s)) << reader.state();

  std::raise(SIGINT);
  auto end = loop.join_blocking();
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << end->error().alternate();
  EXPECT_FALSE((*end)->all_ended);
  EXPECT_EQ(err.all(), std::vector<std::string>{"\ninterrupted, disconnecting...\n"});
  EXPECT_EQ(besides_stale(warnings.all()), std::vector<std::string>{"ring: metadata digest changed (" + digest_text(old_ring) + " -> " + digest_text(new_ring) + ")"});
  EXPECT_EQ(streams.tips[0].status.state, StreamState::Running) << "the thumb recovered";
  EXPECT_EQ(streams.tips[3].decoder->digest, new_ring);
  EXPECT_EQ(viewer->logged_geometry[3], (LoggedGeometry{true, new_ring}));
  ASSERT_TRUE(viewer->logged_readings[3].has_value());
  EXPECT_EQ(viewer->logged_readings[3]->digest, new_ring) << "drawn with the new metadata";
  streams = {};  // the subscriptions released

  ASSERT_TRUE(viewer->live.stream.flush());
  viewer->live.server->stop();
  const auto messages = reader.messages();

  // Joint transforms on every new device stamp, at sensor times that never go back; the thumb's readings drawn
  // again after their gap. A frame's time is the newest stamp of every stream's latest frame, so a fingertip
  // stamped after two joint frames gives both the same time.
  std::vector<std::int64_t> joint_times;
  for (const auto& m : messages) {
    const auto t = sensor_ns(m);
    if (t && m.entity_path == "viz/hand/transforms") joint_times.push_back(*t);
  }
  const std::vector<std::int64_t> thumb_times = thumb_reading_times(messages);
  ASSERT_GT(joint_times.size(), 10u);
  for (std::size_t i = 1; i < joint_times.size(); ++i) EXPECT_LE(joint_times[i - 1], joint_times[i]) << i;
  EXPECT_GT(joint_times.back(), 1'500'000'000) << "device time of a run over 2 s";
  std::size_t gap = 0;  // the thumb reading after the widest gap until the thumb was seen back
  for (std::size_t i = 1; i < std::min(thumb_seen_back, thumb_times.size()); ++i) {
    if (thumb_times[i] - thumb_times[i - 1] > thumb_times[gap] - thumb_times[gap == 0 ? 0 : gap - 1]) gap = i;
  }
  ASSERT_GT(gap, 0u);
  EXPECT_GT(thumb_times[gap] - thumb_times[gap - 1], 1'000'000'000) << "the silence shows as a gap in the thumb's readings";
  EXPECT_GE(thumb_seen_back - gap, 3u) << "and readings came again after it";
}

// The device goes away: every subscription ends with the SDK's reason, and the loop records the end once.
TEST(VizHandLoopSim, ADisconnectEndsEveryStream) {
  std::shared_ptr<sim::FingertipSensors> sensors;
  // A short grant: the session's loss, which ends the streams, comes 400 ms after the device falls quiet.
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) { sensors = *sim::fit_fingertip_sensors(m); },
                                                                .heartbeat_grant_ms = sim::test::kShortGrantMs});
  ASSERT_TRUE(d && d->device && sensors);
  const sdk::Device& device = *d->device;
  auto model = parse_hand_model(test::fixture_assets("right_hand.urdf"), HandSide::Right, make_viz_config());
  ASSERT_TRUE(model.has_value());
  Lines warnings, err;
  HandStreams streams;
  streams.joint.rx.emplace(std::move(*sdk::device_subscribe_typed<JointStateFrame>(device, "joint_states")));
  streams.joint.active = true;
  read_fingertip_info(device, 1, streams.tips[1], warnings.sink());
  streams.tips[1].rx.emplace(std::move(*sdk::device_subscribe_typed<FingertipSensorData>(device, "fingertip/index/data")));
  streams.tips[1].active = true;
  FingertipDecoders decoders;
  decoders[1] = streams.tips[1].decoder;
  auto viewer = start_hand_viewer({"SIM", false, IpAddress::parse("127.0.0.1"), false}, make_viz_config(), *model, decoders, true);
  ASSERT_TRUE(viewer.has_value());

  auto runtime = *rt::Runtime::multi_thread(test_runtime(2));
  auto ctrl_c = *rt::CtrlC::listen();
  auto loop = rt::spawn(runtime, run_hand_render_loop(*viewer, *model, streams, device_fingertip_metadata(device), ctrl_c,
                                                      {warnings.sink(), err.sink()}));
  std::this_thread::sleep_for(300ms);
  d->sim->disconnect();
  EXPECT_TRUE(sim::test::eventually([&] { return warnings.count("joint_states stream ended: ") == 1 && warnings.count("index fingertip stream ended: ") == 1; }));
  std::this_thread::sleep_for(100ms);  // a few ticks
  std::raise(SIGINT);
  auto end = loop.join_blocking();
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << end->error().alternate();
  EXPECT_EQ((*end)->all_ended, "all device streams ended");
  auto lines = warnings.all();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"index fingertip stream ended: Device disconnected", "joint_states stream ended: Device disconnected"}));
  streams = {};
  (void)flush_hand_viewer(std::move(*viewer));
}

TEST(VizHandLoopSim, MetadataThatCannotBeReadLeavesTheFingerUnavailable) {
  std::shared_ptr<sim::FingertipSensors> sensors;
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) { sensors = *sim::fit_fingertip_sensors(m); }});
  ASSERT_TRUE(d && d->device && sensors);
  ASSERT_EQ(sensors->apply("total-off-by-one=on"), "ok");
  Lines warnings;
  FingertipDisplayState middle;
  read_fingertip_info(*d->device, 2, middle, warnings.sink());
  EXPECT_FALSE(middle.decoder);
  EXPECT_EQ(middle.status.state, StreamState::Unavailable);
  EXPECT_TRUE(middle.status.message.starts_with("metadata unavailable: fingertip info length mismatch: got ")) << middle.status.message;
  EXPECT_EQ(warnings.all(), std::vector<std::string>{"middle fingertip " + middle.status.message});
}

}  // namespace
}  // namespace zarn::cli::viz
