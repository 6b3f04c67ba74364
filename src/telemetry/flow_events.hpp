#pragma once
// The usage events of the long command flows: each doctor check result, each tactile calibration run and each
// hand-model calibration outcome. The record builders are apart from the senders, so that what an event carries
// can be read without telemetry running.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/json_value.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::cli::telemetry {

using sdk::telemetry::DoctorCheck;
using sdk::telemetry::IkCalib;
using sdk::telemetry::TactileCalib;

// ---- doctor ----

enum class CheckLayer : std::uint8_t { Env = 0, Access = 1, Device = 2 };       // "env", "access", "device"
enum class CheckResult : std::uint8_t { Pass = 0, Warn = 1, Fail = 2, Skip = 3 };  // "pass", "warn", "fail", "skip"

struct DoctorCheckResult {
  std::string check_id;
  CheckLayer layer = CheckLayer::Env;
  CheckResult result = CheckResult::Pass;
};

DoctorCheck doctor_check_record(const DoctorCheckResult& check);
// One "status.doctor_check" per result, in their order, with the device's serial number.
void track_doctor_checks(std::span<const DoctorCheckResult> checks, std::string_view sn);

// ---- tactile calibration ----

// What a finished tactile calibration measured.
struct TactileCalibMeasures {
  double best_val_loss = 0;
  std::uint64_t alive_taxels = 0;
  double dead_pct = 0;
  std::optional<std::uint64_t> verified_alive_taxels = {};
};

TactileCalib tactile_calib_success_record(const TactileCalibMeasures& measures, std::chrono::nanoseconds elapsed);
// "aborted" when the run was cancelled, else "fail"; no measurements.
TactileCalib tactile_calib_failure_record(bool cancelled, std::chrono::nanoseconds elapsed);
void track_tactile_calib(const TactileCalib& record, std::string_view sn);

// ---- hand-model calibration ----

// Why a hand-model calibration failed: "user", "default_user", "connection", "execution", "timeout",
// "result_decode", "output".
enum class IkFailReason : std::uint8_t { User, DefaultUser, Connection, Execution, Timeout, ResultDecode, Output };
std::string_view to_string(IkFailReason reason);

// "success" with "quality_grade" (a text), "position_rms_mm" and "rotation_rms_deg" (numbers) and
// "hyperext_joints" (a non-negative integer) taken from the result object where they have those types.
IkCalib ik_calib_success_record(const report::JsonValue& result, std::chrono::nanoseconds elapsed);
IkCalib ik_calib_failure_record(IkFailReason reason, std::chrono::nanoseconds elapsed);
// "aborted" with the reason "user".
IkCalib ik_calib_aborted_record(std::chrono::nanoseconds elapsed);
void track_ik_calib(const IkCalib& record, std::string_view sn);
void track_ik_calib_failure(IkFailReason reason, std::chrono::nanoseconds elapsed, std::string_view sn);
void track_ik_calib_aborted(std::chrono::nanoseconds elapsed, std::string_view sn);

}  // namespace zarn::cli::telemetry
