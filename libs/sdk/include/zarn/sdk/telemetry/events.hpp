#pragma once
// The analytics events: their payload records and the emitters that send them. An emitter does nothing while
// telemetry is not initialised, or when the device's registered context shows a device mode other than 0 and 3;
// it never fails and never blocks beyond one small file write.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

// Written as text: "active", "timeout", "error".
enum class CloseReason : std::uint8_t { Active = 0, Timeout = 1, Error = 2 };
// Written as text: "success", "fail", "rollback".
enum class OtaStatus : std::uint8_t { Success = 0, Fail = 1, Rollback = 2 };

struct ConnectClose {
  CloseReason reason = CloseReason::Active;
};
struct ParamsUpdate {
  std::string param_key;
};
struct OtaResult {
  OtaStatus status = OtaStatus::Success;
};
struct HandshakeFail {
  std::string reason;
};
struct MtbfReport {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
  friend bool operator==(const MtbfReport&, const MtbfReport&) = default;
};
struct DeviceSelftest {
  std::uint32_t event_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t active_min = 0;
  std::optional<std::uint64_t> occurred_at_ms;  // null when the device's clock was not synchronised
  std::uint32_t data_len = 0;
  bool important = false;
};
struct IkCalibration {
  std::string profile_ref;
  std::string calibration_ref;
  std::map<std::string, std::string> action_data;
};
struct RecordingStop {
  std::uint64_t duration_ms = 0;
};

// The front end's records; an absent optional is left out of the object, a number that is not finite is null.
struct CliCommand {
  std::string command;
  std::string result = "success";
  std::uint8_t exit_code = 0;
  std::string target_kind;
  std::string output_mode;
  std::uint64_t duration_ms = 0;
};
struct CliSubSession {
  std::string topic;
  std::optional<std::uint64_t> frames;
};
struct DoctorCheck {
  std::string check_id;
  std::string layer;
  std::string result;
};
struct IkCalib {
  std::string result;
  std::optional<std::string> fail_reason;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> quality_grade;
  std::optional<double> position_rms_mm;
  std::optional<double> rotation_rms_deg;
  std::optional<std::uint64_t> hyperext_joints;
};
struct TactileCalib {
  std::string result;
  std::uint64_t duration_ms = 0;
  std::optional<double> best_val_loss;
  std::optional<std::uint64_t> alive_taxels;
  std::optional<double> dead_pct;
  std::optional<std::uint64_t> verified_alive_taxels;
};

// The serial number of the device an event concerns, if any.
using DeviceSerial = std::optional<std::string_view>;

// SDK events.
void emit_sdk_init(DeviceSerial serial = std::nullopt);
void emit_connect_open(DeviceSerial serial);
void emit_connect_close(ConnectClose payload, DeviceSerial serial);
void emit_params_update(ParamsUpdate payload, DeviceSerial serial);
void emit_ota_result(OtaResult payload, DeviceSerial serial);
void emit_handshake_fail(HandshakeFail payload, DeviceSerial serial);
void emit_mtbf_report(MtbfReport payload, DeviceSerial serial);
void emit_device_selftest(DeviceSelftest payload, DeviceSerial serial);
void emit_ik_calibration(IkCalibration payload, DeviceSerial serial);
void emit_recording_stop(RecordingStop payload, DeviceSerial serial);
// Front-end events.
void emit_cli_command(CliCommand payload, DeviceSerial serial);
void emit_cli_sub_session(CliSubSession payload, DeviceSerial serial);
void emit_doctor_check(DoctorCheck payload, DeviceSerial serial);
void emit_ik_calib(IkCalib payload, DeviceSerial serial);
void emit_tactile_calib(TactileCalib payload, DeviceSerial serial);

// The property object of one event: `payload` (when the record has fields), `event_type`, `seq` (a process-wide
// counter), the application context and the device fields of `device`.
using DeviceContextRef = const std::optional<DeviceTelemetryContext>&;
nlohmann::ordered_json build_event_properties(EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const ConnectClose& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const ParamsUpdate& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const OtaResult& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const HandshakeFail& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const MtbfReport& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const DeviceSelftest& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const IkCalibration& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const RecordingStop& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const CliCommand& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const CliSubSession& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const DoctorCheck& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const IkCalib& payload, EventType type, DeviceContextRef device);
nlohmann::ordered_json build_event_properties(const TactileCalib& payload, EventType type, DeviceContextRef device);

}  // namespace zarn::sdk::telemetry
