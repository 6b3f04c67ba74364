/*
 * Builds telemetry records for doctor checks, tactile calibration and IK calibration, and passes
 * them to the SDK with a serial number. Building and sending are kept apart: the record functions
 * only fill a struct, and the track functions emit it. The records of one calibration kind start
 * from a shared helper, so result and duration are set whatever the outcome, while measures are
 * filled in on success alone.
 */
#include "telemetry/flow_events.hpp"

#include <zarn/nlohmann_json.hpp>

#include "telemetry/usage.hpp"

namespace zarn::cli::telemetry {
namespace {

namespace sdk_tm = sdk::telemetry;

// With no default label a compiler can warn about an enumerator added without a case; the last
// return covers a value outside the named ones.
std::string_view layer_text(CheckLayer layer) {
  switch (layer) {
    case CheckLayer::Env: return "env";
    case CheckLayer::Access: return "access";
    case CheckLayer::Device: return "device";
  }
  return "env";
}

std::string_view result_text(CheckResult result) {
  switch (result) {
    case CheckResult::Pass: return "pass";
    case CheckResult::Warn: return "warn";
    case CheckResult::Fail: return "fail";
    case CheckResult::Skip: return "skip";
  }
  return "pass";
}

}  // namespace

DoctorCheck doctor_check_record(const DoctorCheckResult& check) {
  // Layer and result are both strings filled in by position, so swapping them would still compile.
  return DoctorCheck{check.check_id, std::string(layer_text(check.layer)), std::string(result_text(check.result))};
}

void track_doctor_checks(std::span<const DoctorCheckResult> checks, std::string_view sn) {
  for (const auto& check : checks) sdk_tm::emit_doctor_check(doctor_check_record(check), sn);
}

namespace {

// The SDK's records leave their optional members without initialisers: they are filled in one by one.
TactileCalib tactile_calib_record(std::string result, std::chrono::nanoseconds elapsed) {
  TactileCalib record;
  record.result = std::move(result);
  record.duration_ms = duration_ms(elapsed);
  return record;
}

}  // namespace

TactileCalib tactile_calib_success_record(const TactileCalibMeasures& m, std::chrono::nanoseconds elapsed) {
  TactileCalib record = tactile_calib_record("success", elapsed);
  record.best_val_loss = m.best_val_loss;
  record.alive_taxels = m.alive_taxels;
  record.dead_pct = m.dead_pct;
  record.verified_alive_taxels = m.verified_alive_taxels;
  return record;
}

// Cancelling is reported as "aborted", not "fail"; either way the measures stay unset.
TactileCalib tactile_calib_failure_record(bool cancelled, std::chrono::nanoseconds elapsed) {
  return tactile_calib_record(cancelled ? "aborted" : "fail", elapsed);
}

void track_tactile_calib(const TactileCalib& record, std::string_view sn) { sdk_tm::emit_tactile_calib(record, sn); }

std::string_view to_string(IkFailReason reason) {
  switch (reason) {
    case IkFailReason::User: return "user";
    case IkFailReason::DefaultUser: return "default_user";
    case IkFailReason::Connection: return "connection";
    case IkFailReason::Execution: return "execution";
    case IkFailReason::Timeout: return "timeout";
    case IkFailReason::ResultDecode: return "result_decode";
    case IkFailReason::Output: return "output";
  }
  return "execution";
}

namespace {

IkCalib ik_calib_record(std::string result, std::optional<std::string> fail_reason, std::chrono::nanoseconds elapsed) {
  IkCalib record;
  record.result = std::move(result);
  record.fail_reason = std::move(fail_reason);
  record.duration_ms = duration_ms(elapsed);
  return record;
}

}  // namespace

// The result is free-form JSON, so each measure is taken only if its key exists and has the
// expected type; otherwise the member stays unset and the record still says success. The type
// tests come first because get throws on a mismatch.
IkCalib ik_calib_success_record(const report::JsonValue& result, std::chrono::nanoseconds elapsed) {
  IkCalib record = ik_calib_record("success", std::nullopt, elapsed);
  const auto& j = result.get();
  if (!j.is_object()) return record;
  if (const auto it = j.find("quality_grade"); it != j.end() && it->is_string()) {
    record.quality_grade = it->get<std::string>();
  }
  // is_number accepts integers too, so 2 is stored as 2.0.
  if (const auto it = j.find("position_rms_mm"); it != j.end() && it->is_number()) {
    record.position_rms_mm = it->get<double>();
  }
  if (const auto it = j.find("rotation_rms_deg"); it != j.end() && it->is_number()) {
    record.rotation_rms_deg = it->get<double>();
  }
  if (const auto it = j.find("hyperext_joints"); it != j.end()) {
    // The library parses a non-negative integer as unsigned, but one built from a signed C++ value
    // is stored as signed. Thus 3 is accepted either way, while 3.0 and -1, which would wrap to a
    // huge count, leave the member unset.
    if (it->is_number_unsigned()) {
      record.hyperext_joints = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      record.hyperext_joints = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return record;
}

IkCalib ik_calib_failure_record(IkFailReason reason, std::chrono::nanoseconds elapsed) {
  return ik_calib_record("fail", std::string(to_string(reason)), elapsed);
}

// A failure with IkFailReason::User carries the reason "user" as well; the result field tells the
// two apart.
IkCalib ik_calib_aborted_record(std::chrono::nanoseconds elapsed) {
  return ik_calib_record("aborted", "user", elapsed);
}

void track_ik_calib(const IkCalib& record, std::string_view sn) { sdk_tm::emit_ik_calib(record, sn); }
void track_ik_calib_failure(IkFailReason reason, std::chrono::nanoseconds elapsed, std::string_view sn) {
  track_ik_calib(ik_calib_failure_record(reason, elapsed), sn);
}
void track_ik_calib_aborted(std::chrono::nanoseconds elapsed, std::string_view sn) {
  track_ik_calib(ik_calib_aborted_record(elapsed), sn);
}

}  // namespace zarn::cli::telemetry
