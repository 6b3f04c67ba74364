/*
 * Compares the properties, records, host facts and device contexts behind telemetry events with
 * fixed expectations, mostly as serialized text, so key order and left-out keys count as much as
 * values. A global environment stores the application context before the first test, because the
 * expected objects carry its source and version. The `seq` number is drawn from one sequence
 * shared by all threads, so the golden comparisons take it out and separate tests check its order
 * and gaps. The device registry also outlives a single test, so the registry tests use their own
 * serials and unregister them at the end.
 */
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "telemetry/envelope.hpp"
#include "telemetry/host_facts.hpp"
#include "telemetry/support.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk::telemetry {
namespace properties_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using test::TempDir;

// Every test here sees the front end's application context, as in a running program.
class AppContextEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test. The two values come back as plat_source and
  // software_version, so changing one means changing kNoDevice and each golden string that spells
  // them out.
  void SetUp() override { store_app_context({"cli", "2026.10.26"}); }
};
// The initializer runs before main, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const kAppContext = ::testing::AddGlobalTestEnvironment(new AppContextEnvironment);

// The property object with `seq` taken out (it is checked on its own).
std::string without_seq(Json props) {
  // The contains check comes first because operator[] on a non-const object would insert a missing
  // key. EXPECT is used since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(props.contains("seq") && props["seq"].is_number_unsigned());
  props.erase("seq");
  return props.dump();
}

// A context with each device property filled in, so a test can clear or change one field and see
// its effect alone. The serial is stored only as its hash.
DeviceTelemetryContext glove() {
  DeviceTelemetryContext c;
  c.device_side = "left";
  c.sn = sha256_hex("ZG1J0001");
  c.firmware_version = "1.4.0";
  c.device_type = 1;
  return c;
}

// The tail of a Behavior event without a device. It has no braces, so a payload can go in front of
// it and device fields behind it. Events of another type write the tail out, because event_type
// differs.
constexpr const char* kNoDevice = R"("event_type":"behavior","plat_source":"cli","software_version":"2026.10.26")";

// The text comparison relies on ordered_json keeping insertion order: payload first, then
// event_type, plat_source and software_version. Reordering these in the builder fails the test
// even if the values stay right. The ik_calibration row passes pinch_ring before flat_open and
// expects the reverse, so action_data comes out in key order, not in the caller's.
TEST(EventProperties, GoldenObjectPerEventType) {
  const std::optional<DeviceTelemetryContext> none;
  // Serves the successful ik_calib row: a value that is present but not a number is dumped as
  // null, while an empty optional in the same payload leaves its key out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Empty optionals have two forms here, and the rows pin which field uses which. An unknown
  // occurred_at_ms stays as null, while an absent frames or fail_reason has no key at all.
  const struct {
    const char* name;
    Json props;
    std::string golden;
  } cases[] = {
      {"sdk_init", build_event_properties(EventType::Behavior, none), std::string("{") + kNoDevice + "}"},
      {"connect_close", build_event_properties(ConnectClose{CloseReason::Error}, EventType::Behavior, none),
       std::string(R"({"payload":{"reason":"error"},)") + kNoDevice + "}"},
      {"params_update",
       build_event_properties(ParamsUpdate{"algorithms.tactile_binary.sensitivity"}, EventType::Behavior, none),
       std::string(R"({"payload":{"param_key":"algorithms.tactile_binary.sensitivity"},)") + kNoDevice + "}"},
      {"ota_result", build_event_properties(OtaResult{OtaStatus::Rollback}, EventType::Behavior, none),
       std::string(R"({"payload":{"status":"rollback"},)") + kNoDevice + "}"},
      {"handshake_fail", build_event_properties(HandshakeFail{"Timeout: no reply"}, EventType::Error, none),
       R"({"payload":{"reason":"Timeout: no reply"},"event_type":"error","plat_source":"cli","software_version":"2026.10.26"})"},
      {"mtbf_report", build_event_properties(MtbfReport{{"11-03-0A01", "11-00-0002"}, 3600, 1}, EventType::Error, none),
       R"({"payload":{"error_codes":["11-03-0A01","11-00-0002"],"healthy_sec":3600,"active_min":1},"event_type":"error","plat_source":"cli","software_version":"2026.10.26"})"},
      {"device_selftest",
       build_event_properties(DeviceSelftest{7, 2, 30, std::nullopt, 12, true}, EventType::Status, none),
       R"({"payload":{"event_id":7,"node_id":2,"active_min":30,"occurred_at_ms":null,"data_len":12,"important":true},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
      {"device_selftest timed",
       build_event_properties(DeviceSelftest{7, 2, 30, 1700000000123, 0, false}, EventType::Status, none),
       R"({"payload":{"event_id":7,"node_id":2,"active_min":30,"occurred_at_ms":1700000000123,"data_len":0,"important":false},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
      {"ik_calibration",
       build_event_properties(IkCalibration{"p", "c", {{"pinch_ring", "B"}, {"flat_open", "A"}}}, EventType::Data,
                              none),
       R"({"payload":{"profile_ref":"p","calibration_ref":"c","action_data":{"flat_open":"A","pinch_ring":"B"}},"event_type":"data","plat_source":"cli","software_version":"2026.10.26"})"},
      {"recording_stop", build_event_properties(RecordingStop{1500}, EventType::Data, none),
       R"({"payload":{"duration_ms":1500},"event_type":"data","plat_source":"cli","software_version":"2026.10.26"})"},
      {"cli_command",
       build_event_properties(CliCommand{"get", "fail", 130, "sn", "jsonl", 42}, EventType::Behavior, none),
       std::string(
           R"({"payload":{"command":"get","result":"fail","exit_code":130,"target_kind":"sn","output_mode":"jsonl","duration_ms":42},)") +
           kNoDevice + "}"},
      {"cli_sub_session", build_event_properties(CliSubSession{"imu", std::nullopt}, EventType::Behavior, none),
       std::string(R"({"payload":{"topic":"imu"},)") + kNoDevice + "}"},
      {"cli_sub_session counted", build_event_properties(CliSubSession{"imu", 10}, EventType::Behavior, none),
       std::string(R"({"payload":{"topic":"imu","frames":10},)") + kNoDevice + "}"},
      {"doctor_check", build_event_properties(DoctorCheck{"env.os", "env", "pass"}, EventType::Status, none),
       R"({"payload":{"check_id":"env.os","layer":"env","result":"pass"},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
      {"ik_calib failed",
       build_event_properties(IkCalib{"fail", "timeout", 900, {}, {}, {}, {}}, EventType::Status, none),
       R"({"payload":{"result":"fail","fail_reason":"timeout","duration_ms":900},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
      {"ik_calib success",
       build_event_properties(IkCalib{"success", {}, 900, "A", 1.5, nan, 2}, EventType::Status, none),
       R"({"payload":{"result":"success","duration_ms":900,"quality_grade":"A","position_rms_mm":1.5,"rotation_rms_deg":null,"hyperext_joints":2},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
      {"tactile_calib",
       build_event_properties(TactileCalib{"success", 60000, 0.25, 118, 1.5, {}}, EventType::Status, none),
       R"({"payload":{"result":"success","duration_ms":60000,"best_val_loss":0.25,"alive_taxels":118,"dead_pct":1.5},"event_type":"status","plat_source":"cli","software_version":"2026.10.26"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(without_seq(c.props), c.golden) << c.name;
}

// The device fields follow the common tail in a fixed order: type, side, sn, firmware version.
TEST(EventProperties, DeviceFieldsComeFromTheRegisteredContext) {
  const std::string sn_hash = sha256_hex("ZG1J0001");
  EXPECT_EQ(without_seq(build_event_properties(EventType::Behavior, glove())),
            std::string("{") + kNoDevice + R"(,"device_type":"glove","device_side":"left","sn":")" + sn_hash +
                R"(","firmware_version":"1.4.0"})");

  // Type 0 and empty texts drop their keys instead of sending empty values. Only sn is left, since
  // it is the one device field not cleared.
  auto unknown = glove();
  unknown.device_type = 0;
  unknown.device_side.clear();
  unknown.firmware_version.clear();
  EXPECT_EQ(without_seq(build_event_properties(EventType::Behavior, unknown)),
            std::string("{") + kNoDevice + R"(,"sn":")" + sn_hash + R"("})");
  // The names do not follow the numeric order: code 2 gives hand2 and code 3 gives hand1.
  for (const auto& [code, text] : {std::pair{2, "hand2"}, std::pair{3, "hand1"}}) {
    auto hand = glove();
    hand.device_type = static_cast<std::uint8_t>(code);
    EXPECT_EQ(build_event_properties(EventType::Behavior, hand)["device_type"], text);
  }
}

// Pins the digest and its lower-case hex form to two well-known SHA-256 results. The other tests
// compute their expected sn with this same function, so a wrong digest would go unnoticed there.
TEST(EventProperties, SnIsTheHashOfTheSerialNotTheSerial) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(EventProperties, SeqIsDistinctAndIncreasingPerThreadUnderEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        seen[t].push_back(build_event_properties(RecordingStop{1}, EventType::Data, std::nullopt)["seq"]);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    // is_sorted accepts equal neighbours, so this second check is what makes the order strictly
    // increasing within a thread.
    EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end());
    all.insert(s.begin(), s.end());
  }
  // A number handed out to two threads would collapse in the set and make it smaller than 16000.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // 16000 distinct values whose highest and lowest differ by 15999 must be consecutive. This holds
  // only while nothing else in the process builds events during the test.
  EXPECT_EQ(*all.rbegin() - *all.begin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));  // no gaps
}

TEST(EventProperties, ConsecutiveEventsHaveConsecutiveSeq) {
  // Two separate statements fix the order of the builds. An event built between them by another
  // thread would break the equality below.
  const auto a = build_event_properties(EventType::Behavior, std::nullopt)["seq"].get<std::uint64_t>();
  const auto b = build_event_properties(EventType::Behavior, std::nullopt)["seq"].get<std::uint64_t>();
  EXPECT_EQ(b, a + 1);
}

TEST(AnalyticsEventRecord, CommonPropertiesDoNotOverrideTheCallers) {
  const EventIdentity identity{"did-7", "production", "sess-1"};
  const HostFacts host{"Debian GNU/Linux", "ThinkStation P3"};
  // Midnight UTC on 6 May 2026 plus 1500 ms, which the record must show as 00:00:01.500 with
  // milliseconds and an explicit offset.
  const SystemTime at = std::chrono::sys_days(std::chrono::year(2026) / 5 / 6) + std::chrono::milliseconds(1500);
  // The caller's env of "mine" wins over the identity's "production". The caller's keys keep their
  // places in front, and only the missing common ones are appended.
  const auto event = build_analytics_event(identity, "behavior.x", Json{{"seq", 3}, {"env", "mine"}}, host, at);
  EXPECT_EQ(event.event, "behavior.x");
  EXPECT_EQ(event.distinct_id, "did-7");
  EXPECT_EQ(event.timestamp, "2026-05-06T00:00:01.500+00:00");
  EXPECT_EQ(event.properties,
            R"({"seq":3,"env":"mine","system":"Debian GNU/Linux","hardware":"ThinkStation P3","session_id":"sess-1"})");

  // Without a hardware name the key is left out, and the caller's session_id is not added a second
  // time.
  const auto plain = build_analytics_event(identity, "e", Json{{"session_id", "theirs"}}, HostFacts{"Linux", {}}, at);
  EXPECT_EQ(plain.properties, R"({"session_id":"theirs","env":"production","system":"Linux"})");
  // An array has no keys to merge into, so its content is dropped and the record carries the
  // common properties alone.
  const auto not_object = build_analytics_event(identity, "e", Json::array({1, 2}), HostFacts{"Linux", {}}, at);
  EXPECT_EQ(not_object.properties, R"({"env":"production","system":"Linux","session_id":"sess-1"})");
  // A lone 0xff byte is not valid UTF-8, and the library's default dump throws on it. The builder
  // must still return a record, with an empty properties text.
  const auto bad_text = build_analytics_event(identity, "e", Json{{"k", "\xff"}}, HostFacts{"Linux", {}}, at);
  EXPECT_EQ(bad_text.properties, "");
}

TEST(HostFacts, HardwareFromTheFirstNonBlankFileAndSystemFromOsRelease) {
  TempDir dir;
  // White space alone counts as blank, so the search moves on to the next path. The name that is
  // found loses its outer white space but keeps the inner space.
  test::write_file(dir.path() / "product_name", " \n\t");
  test::write_file(dir.path() / "board_name", "  Z790 AORUS \n");
  EXPECT_EQ(read_hardware_name({dir.path() / "product_name", dir.path() / "board_name"}), "Z790 AORUS");
  EXPECT_EQ(read_hardware_name({dir.path() / "missing", dir.path() / "product_name"}), std::nullopt);

  // PRETTY_NAME stands first to show that the whole key must match: finding "NAME=" inside it
  // would give "Ubuntu 22.04 LTS".
  test::write_file(dir.path() / "os-release", "PRETTY_NAME=\"Ubuntu 22.04 LTS\"\nNAME=\"Ubuntu\"\nID=ubuntu\n");
  test::write_file(dir.path() / "bare", "ID=arch\nNAME=Arch\n");
  EXPECT_EQ(read_os_name({dir.path() / "missing", dir.path() / "os-release"}), "Ubuntu");
  EXPECT_EQ(read_os_name({dir.path() / "bare"}), "Arch");
  // Without a readable file the system name falls back to "Linux" instead of being empty.
  EXPECT_EQ(read_os_name({dir.path() / "missing"}), "Linux");
  // This reads the machine running the test, so only a non-empty result can be expected.
  EXPECT_FALSE(host_facts().system.empty());
}

TEST(DeviceContextRegistry, ReRegistrationReplacesAndTheCloseMarkIsOncePerRegistration) {
  register_device_context("ZH2J0042", glove());
  const auto first = lookup_device_context("ZH2J0042");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mark_connect_close_reported("ZH2J0042"));
  EXPECT_FALSE(mark_connect_close_reported("ZH2J0042"));
  EXPECT_TRUE(lookup_device_context("ZH2J0042")->close_reported);

  auto again = glove();
  again.firmware_version = "2.0";
  register_device_context("ZH2J0042", again);
  const auto second = lookup_device_context("ZH2J0042");
  // Both contexts come from glove(), which sets no registration_seq, so the growing number is
  // assigned by the registration itself.
  EXPECT_GT(second->registration_seq, first->registration_seq);
  EXPECT_EQ(second->firmware_version, "2.0");
  EXPECT_TRUE(mark_connect_close_reported("ZH2J0042"));  // the new connection's close is reported again

  // An unknown serial answers false, just as an already reported one does, so a caller cannot tell
  // the two apart from this result.
  EXPECT_FALSE(mark_connect_close_reported("never-registered"));
  EXPECT_FALSE(lookup_device_context("never-registered").has_value());
  unregister_device_context("ZH2J0042");
  EXPECT_FALSE(lookup_device_context("ZH2J0042").has_value());
  EXPECT_FALSE(mark_connect_close_reported("ZH2J0042"));
}

// Testing and setting the mark must be one indivisible step. If they were separate, two of the 16
// threads could both see it unset and report the same close twice.
TEST(DeviceContextRegistry, ConcurrentCloseMarksOfOneConnectionAnswerTrueOnce) {
  register_device_context("ZG1J0916", glove());
  std::atomic<int> trues{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (mark_connect_close_reported("ZG1J0916")) ++trues;
    });
  }
  // All threads must finish before the count is read, as they also hold a reference to it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 1);
  unregister_device_context("ZG1J0916");
}

}  // namespace
}  // namespace properties_test
}  // namespace zarn::sdk::telemetry
