// The emitters: one table of event names, categories and deliveries, and one set of steps for all of them.

#include <nlohmann/json.hpp>

#include "zarn/sdk/telemetry/events.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk::telemetry {
namespace {

enum class Delivery { Direct, Worker };

struct EventSpec {
  std::string_view name;
  EventType type;
  Delivery delivery;
};

constexpr EventSpec kSdkInit{"behavior.sdk_init", EventType::Behavior, Delivery::Worker};
constexpr EventSpec kConnectOpen{"behavior.connect_open", EventType::Behavior, Delivery::Direct};
constexpr EventSpec kConnectClose{"behavior.connect_close", EventType::Behavior, Delivery::Direct};
constexpr EventSpec kParamsUpdate{"behavior.params_update", EventType::Behavior, Delivery::Worker};
constexpr EventSpec kOtaResult{"behavior.ota_result", EventType::Behavior, Delivery::Direct};
constexpr EventSpec kHandshakeFail{"error.handshake_fail", EventType::Error, Delivery::Direct};
constexpr EventSpec kMtbfReport{"error.mtbf_report", EventType::Error, Delivery::Direct};
constexpr EventSpec kDeviceSelftest{"status.device_selftest", EventType::Status, Delivery::Worker};
constexpr EventSpec kIkCalibration{"data.ik_calibration", EventType::Data, Delivery::Direct};
constexpr EventSpec kRecordingStop{"data.recording_stop", EventType::Data, Delivery::Worker};
constexpr EventSpec kCliCommand{"behavior.cli_command", EventType::Behavior, Delivery::Direct};
constexpr EventSpec kCliSubSession{"behavior.cli_sub_session", EventType::Behavior, Delivery::Direct};
constexpr EventSpec kDoctorCheck{"status.doctor_check", EventType::Status, Delivery::Direct};
constexpr EventSpec kIkCalib{"status.ik_calib", EventType::Status, Delivery::Direct};
constexpr EventSpec kTactileCalib{"status.tactile_calib", EventType::Status, Delivery::Direct};

// Devices in a device mode other than 0 and 3 produce no events at all.
bool silenced(const std::optional<DeviceTelemetryContext>& device) {
  return device && device->device_mode_known && device->device_mode != 0 && device->device_mode != 3;
}

// `build` makes the property object from the device context once the event is known to go out.
template <class Build>
void emit(const EventSpec& spec, DeviceSerial serial, Build&& build) {
  if (!telemetry_initialized()) return;
  std::optional<DeviceTelemetryContext> device;
  if (serial) device = lookup_device_context(*serial);
  if (silenced(device)) return;
  const nlohmann::ordered_json properties = build(device);
  if (spec.delivery == Delivery::Direct) track_event(spec.name, properties);
  else track_event_async(spec.name, properties);
}

template <class Record>
void emit_record(const EventSpec& spec, const Record& payload, DeviceSerial serial) {
  emit(spec, serial, [&](const auto& device) { return build_event_properties(payload, spec.type, device); });
}

}  // namespace

void emit_sdk_init(DeviceSerial serial) {
  emit(kSdkInit, serial, [](const auto& device) { return build_event_properties(kSdkInit.type, device); });
}
void emit_connect_open(DeviceSerial serial) {
  emit(kConnectOpen, serial, [](const auto& device) { return build_event_properties(kConnectOpen.type, device); });
}
void emit_connect_close(ConnectClose payload, DeviceSerial serial) { emit_record(kConnectClose, payload, serial); }
void emit_params_update(ParamsUpdate payload, DeviceSerial serial) { emit_record(kParamsUpdate, payload, serial); }
void emit_ota_result(OtaResult payload, DeviceSerial serial) { emit_record(kOtaResult, payload, serial); }
void emit_handshake_fail(HandshakeFail payload, DeviceSerial serial) { emit_record(kHandshakeFail, payload, serial); }
void emit_mtbf_report(MtbfReport payload, DeviceSerial serial) { emit_record(kMtbfReport, payload, serial); }
void emit_device_selftest(DeviceSelftest payload, DeviceSerial serial) {
  emit_record(kDeviceSelftest, payload, serial);
}
void emit_ik_calibration(IkCalibration payload, DeviceSerial serial) { emit_record(kIkCalibration, payload, serial); }
void emit_recording_stop(RecordingStop payload, DeviceSerial serial) { emit_record(kRecordingStop, payload, serial); }
void emit_cli_command(CliCommand payload, DeviceSerial serial) { emit_record(kCliCommand, payload, serial); }
void emit_cli_sub_session(CliSubSession payload, DeviceSerial serial) { emit_record(kCliSubSession, payload, serial); }
void emit_doctor_check(DoctorCheck payload, DeviceSerial serial) { emit_record(kDoctorCheck, payload, serial); }
void emit_ik_calib(IkCalib payload, DeviceSerial serial) { emit_record(kIkCalib, payload, serial); }
void emit_tactile_calib(TactileCalib payload, DeviceSerial serial) { emit_record(kTactileCalib, payload, serial); }

}  // namespace zarn::sdk::telemetry
