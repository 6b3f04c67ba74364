// What the usage events carry: the command's record and the records of the long flows.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "telemetry/flow_events.hpp"
#include "telemetry/usage.hpp"

namespace zarn::cli {
namespace usage_events_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(UsageRecord, CommandWordAndTargetKind) {
  struct Case {
    Commands command;
    const char* word;
    const char* target;
  };
  // The kind is the first of sn, address and handedness that is set: address "B" with handedness
  // "left" gives "address". With none set, device commands give "auto", and commands without a
  // device give "none". Special cases: a rollback's serial number counts as the upgrade's target,
  // doctor with list set gives "none" despite its serial number, and default CalibrateArgs give
  // "sn" although no serial number was filled in.
  const Case cases[] = {
      {DevicesArgs{}, "devices", "none"},
      {PingArgs{.target = {.sn = "A", .address = "B"}}, "ping", "sn"},  // sn wins
      {GetArgs{.target = {.address = "B", .handedness = "left"}}, "get", "address"},
      {SubArgs{.target = {.handedness = "left"}}, "sub", "handedness"},
      {ResourcesArgs{}, "resources", "auto"},
      {UpgradeArgs{.rollback = RollbackArgs{.sn = "X"}}, "upgrade", "sn"},
      {UpgradeArgs{}, "upgrade", "auto"},
      {VizArgs{.sn = "X"}, "viz", "sn"},
      {VizArgs{}, "viz", "auto"},
      {DoctorArgs{.list = true, .target = {.sn = "X"}}, "doctor", "none"},
      {DoctorArgs{.target = {.sn = "X"}}, "doctor", "sn"},
      {CalibArgs{calib::CalibrateArgs{}}, "calib", "sn"},
      {CalibArgs{calib::IkArgs{.target = {.handedness = "right"}}}, "calib", "handedness"},
      {LogsArgs{}, "logs", "none"},
      {UserArgs{}, "user", "none"},
      {UpdateArgs{}, "update", "none"},
      {RecordArgs{}, "record", "none"},
  };
  for (const auto& c : cases) {
    // No command is run here, so "success" and exit code 0 are the values a record starts with.
    const auto record = telemetry::telemetry_track_command(c.command, OutputMode::Jsonl);
    EXPECT_EQ(record.command, c.word);
    EXPECT_EQ(record.target_kind, c.target) << c.word;
    EXPECT_EQ(record.output_mode, "jsonl");
    EXPECT_EQ(record.result, "success");
    EXPECT_EQ(record.exit_code, 0);
  }
}

TEST(UsageRecord, DurationInWholeMilliseconds) {
  // Part milliseconds are cut off, not rounded: 1,999,999 ns is just under 2 ms and counts as 1.
  EXPECT_EQ(telemetry::duration_ms(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(telemetry::duration_ms(std::chrono::seconds(3)), 3000u);
  // A slightly negative duration gives 0, not the huge number that a wrapped unsigned value would
  // show.
  EXPECT_EQ(telemetry::duration_ms(std::chrono::nanoseconds(-5)), 0u);
}

TEST(FlowEvents, DoctorChecksInWords) {
  // The id passes through as it is, while the two enum values become lower-case words.
  const telemetry::DoctorCheckResult check{"usb_access", telemetry::CheckLayer::Access, telemetry::CheckResult::Skip};
  const auto record = telemetry::doctor_check_record(check);
  EXPECT_EQ(record.check_id, "usb_access");
  EXPECT_EQ(record.layer, "access");
  EXPECT_EQ(record.result, "skip");
}

TEST(FlowEvents, TactileCalibration) {
  // The duration is not part of the result data but a separate argument, reported in milliseconds.
  const auto ok = telemetry::tactile_calib_success_record({.best_val_loss = 0.25, .alive_taxels = 90, .dead_pct = 6.25},
                                                          2500ms);
  EXPECT_EQ(ok.result, "success");
  EXPECT_EQ(ok.duration_ms, 2500u);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(ok.best_val_loss, 0.25);
  EXPECT_EQ(ok.alive_taxels, 90u);
  // A value the result did not give stays absent; a 0 would read as a measurement of no live
  // taxels.
  EXPECT_FALSE(ok.verified_alive_taxels.has_value());
  // The flag picks the word: true means cancelled and gives "aborted", false gives "fail". Neither
  // has measurements to report.
  const auto cancelled = telemetry::tactile_calib_failure_record(true, 1ms);
  EXPECT_EQ(cancelled.result, "aborted");
  EXPECT_FALSE(cancelled.best_val_loss.has_value());
  EXPECT_EQ(telemetry::tactile_calib_failure_record(false, 1ms).result, "fail");
}

TEST(FlowEvents, HandModelCalibrationTakesOnlyFieldsOfTheRightType) {
  // The rotation is the integer 2 in the JSON and still arrives as 2.0, so the decimal fields
  // accept whole numbers too.
  const auto full = telemetry::ik_calib_success_record(
      Json::parse(R"({"quality_grade":"A","position_rms_mm":1.5,"rotation_rms_deg":2,"hyperext_joints":3})"), 10ms);
  EXPECT_EQ(full.result, "success");
  EXPECT_EQ(full.quality_grade, "A");
  EXPECT_EQ(full.position_rms_mm, 1.5);
  EXPECT_EQ(full.rotation_rms_deg, 2.0);
  EXPECT_EQ(full.hyperext_joints, 3u);
  EXPECT_FALSE(full.fail_reason.has_value());

  // Each field is judged by itself. A number for the grade, text for the position, a missing
  // rotation and a negative count are each left out, and the record is still made.
  const auto odd = telemetry::ik_calib_success_record(
      Json::parse(R"({"quality_grade":1,"position_rms_mm":"1.5","hyperext_joints":-1})"), 10ms);
  EXPECT_FALSE(odd.quality_grade.has_value());
  EXPECT_FALSE(odd.position_rms_mm.has_value());
  EXPECT_FALSE(odd.rotation_rms_deg.has_value());
  EXPECT_FALSE(odd.hyperext_joints.has_value());
  // A result that is not an object must not throw; it gives a record without the optional fields.
  EXPECT_FALSE(telemetry::ik_calib_success_record(Json(nullptr), 0ms).quality_grade.has_value());
  // A fractional joint count is dropped, not rounded to 2 or 3.
  EXPECT_EQ(telemetry::ik_calib_success_record(Json{{"hyperext_joints", 2.5}}, 0ms).hyperext_joints, std::nullopt);

  const std::pair<telemetry::IkFailReason, const char*> reasons[] = {
      {telemetry::IkFailReason::User, "user"},           {telemetry::IkFailReason::DefaultUser, "default_user"},
      {telemetry::IkFailReason::Connection, "connection"}, {telemetry::IkFailReason::Execution, "execution"},
      {telemetry::IkFailReason::Timeout, "timeout"},     {telemetry::IkFailReason::ResultDecode, "result_decode"},
      {telemetry::IkFailReason::Output, "output"},
  };
  // The result word is "fail" for every reason in the table, User included.
  for (const auto& [reason, text] : reasons) {
    const auto failed = telemetry::ik_calib_failure_record(reason, 0ms);
    EXPECT_EQ(failed.result, "fail");
    EXPECT_EQ(failed.fail_reason, text);
  }
  // Aborting also carries the reason "user", so only the result word tells it apart from a failure
  // with IkFailReason::User.
  const auto aborted = telemetry::ik_calib_aborted_record(0ms);
  EXPECT_EQ(aborted.result, "aborted");
  EXPECT_EQ(aborted.fail_reason, "user");
}

}  // namespace
}  // namespace usage_events_test
}  // namespace zarn::cli
