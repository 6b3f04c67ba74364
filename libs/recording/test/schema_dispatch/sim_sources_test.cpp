// Recording sources made by the factories against simulated devices: the records are the frames' own JSON, the
// last frames before a disconnect are kept, and refusals carry the SDK's texts.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "manager/manager_support.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/recording/schema_dispatch.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::recording {
namespace sim_sources_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
namespace schemas = core::schemas;
using namespace std::chrono_literals;
using sdk::test::ManagerUnderTest;
using sdk::test::start_sim;

constexpr std::string_view kSimSourcesTarget = "zarn_recording::schema_dispatch";

struct Connected {
  std::unique_ptr<sim::Simulator> sim;
  std::unique_ptr<ManagerUnderTest> m;
  std::optional<sdk::Device> device;
  std::string name;

  Connected(std::string sn, sim::DeviceType type, std::string n) : sim(start_sim(std::move(sn), type)), name(std::move(n)) {
    m = std::make_unique<ManagerUnderTest>(std::vector<sim::Simulator*>{sim.get()});
    // The default request timing, not the quick one: this connect is meant to succeed, and quick() gives up
    // within a second, which a loaded machine (or a sanitizer build) takes to answer.
    sdk::SdkConnectOptions steady;
    steady.auto_time_sync_interval_ms = std::nullopt;
    auto dev = m->manager->connect_target(sdk::ConnectTarget::by_address(sim->udp_address()), name, steady);
    EXPECT_TRUE(dev) << dev.error().to_string();
    if (dev) device.emplace(std::move(*dev));
  }
};

// Takes records without waiting until `count` have come or the time is up.
std::vector<SourceRecord> take_records(RecordingSubscription& s, std::size_t count, std::chrono::milliseconds within) {
  std::vector<SourceRecord> out;
  const auto until = std::chrono::steady_clock::now() + within;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    auto r = s.next_record().poll();
    if (!r) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_TRUE(r->has_value()) << r->error().to_string();
    if (!r->has_value() || !**r) break;
    out.push_back(std::move(***r));
  }
  return out;
}

// The records of a device source against the frames of a typed subscription of the same topic, matched by seq.
template <class T>
void records_are_the_frames(sdk::Device& device, std::string_view topic) {
  auto source = recording_subscription_for_schema(*schemas::schema_id_of<T>(), device, topic);
  ASSERT_TRUE(source) << source.error().to_string();
  auto typed = sdk::device_subscribe_typed<T>(device, topic);
  ASSERT_TRUE(typed) << typed.error().to_string();
  auto records = take_records(**source, 50, 5s);
  ASSERT_EQ(records.size(), 50u) << topic;

  std::map<std::uint32_t, T> frames;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && frames.size() < 200) {
    auto f = typed->try_recv();
    if (f) frames.emplace(f->header.seq, std::move(*f));
    else if (!frames.empty() && f.error().kind == sdk::SdkErrorKind::NoData) break;
    else std::this_thread::sleep_for(1ms);
  }
  std::size_t matched = 0;
  for (const auto& r : records) {
    auto parsed = schemas::from_json_text<T>(r.json);
    ASSERT_TRUE(parsed) << r.json;
    auto it = frames.find(parsed->header.seq);
    if (it == frames.end()) continue;  // sent before the typed subscription existed
    ++matched;
    EXPECT_EQ(r.json, schemas::serialize_json(it->second)) << topic;
    ASSERT_NE(it->second.header.timestamp_us, 0u);
    EXPECT_EQ(r.source_time_ns, it->second.header.timestamp_us * 1000) << topic;
  }
  EXPECT_GT(matched, 10u) << topic;
}

TEST(SimSources, DeviceRecordsAreTheFramesJson) {
  Connected glove("ZG1J7301", sim::DeviceType::Glove, "glove");
  ASSERT_TRUE(glove.device);
  records_are_the_frames<schemas::ImuData>(*glove.device, "imu_raw/palm");
  Connected hand("ZH2J7302", sim::DeviceType::Zh2, "hand");
  ASSERT_TRUE(hand.device);
  records_are_the_frames<schemas::RealtimeStreamFrame>(*hand.device, "realtime_stream");
}

TEST(SimSources, ADisconnectDeliversTheQueuedFramesThenEnds) {
  Connected hand("ZH2J7303", sim::DeviceType::Zh2, "hand");
  ASSERT_TRUE(hand.device);
  auto source = recording_subscription_for_schema(291, *hand.device, "realtime_stream");
  ASSERT_TRUE(source) << source.error().to_string();
  std::this_thread::sleep_for(300ms);  // frames queue up unread
  auto gone = hand.m->manager->disconnect(hand.name);
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();

  std::size_t records = 0;
  for (;;) {
    auto r = (*source)->next_record().poll();
    ASSERT_TRUE(r) << "a source whose device left is never left waiting";
    ASSERT_TRUE(r->has_value()) << r->error().to_string();
    if (!**r) break;
    ++records;
  }
  EXPECT_GT(records, 20u) << "the frames queued before the disconnect";
}

// The recording's own records: the device's bridge starts on other threads meanwhile and logs too.
std::size_t own_records(const log::Capture& cap) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.target.starts_with("zarn_recording") ? 1 : 0;
  return n;
}

TEST(SimSources, RefusalsCarryTheSdkTexts) {
  Connected hand("ZH2J7304", sim::DeviceType::Zh2, "hand");
  ASSERT_TRUE(hand.device);
  {
    auto s = recording_subscription_for_schema(291, *hand.device, "no/such/topic");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "SDK subscription error: Path not found: no/such/topic");
  }
  {
    auto s = published_recording_subscription_for_schema(315, *hand.device, "joint_command");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "SDK subscription error: Unsupported operation: published observation requires an existing shared "
              "Zenoh session");
  }
  for (std::uint16_t id : {0, 13, 263, 36865, 65535}) {
    log::Capture cap;
    auto device = recording_subscription_for_schema(id, *hand.device, "realtime_stream");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), RecordingError::unsupported_schema(id));
    EXPECT_EQ(own_records(cap), 1u);
    EXPECT_EQ(cap.count(log::Level::Error, kSimSourcesTarget,
                        "Unsupported schema ID for recording subscription schema_id=" + std::to_string(id)),
              1u);
    cap.clear();
    auto published = published_recording_subscription_for_schema(id, *hand.device, "joint_command");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), RecordingError::unsupported_schema(id));
    EXPECT_EQ(own_records(cap), 0u) << "the published factory refuses without an event";
  }
}

}  // namespace
}  // namespace sim_sources_test
}  // namespace zarn::recording
