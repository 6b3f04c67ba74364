// The emitters: one table of event names, categories and deliveries, and one set of steps for all of them.

#include <zarn/nlohmann_json.hpp>

#include "zarn/sdk/telemetry/events.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk::telemetry {
namespace {

// Read in one place, the last step of emit: Direct calls track_event, Worker calls
// track_event_async.
enum class Delivery { Direct, Worker };

// One row of the table below. The name is only a view, so a row must be built from text that lives
// as long as the program, such as a string literal.
struct EventKind {
  std::string_view name;
  EventType type;
  Delivery delivery;
};

constexpr EventKind kSdkInit{"behavior.sdk_init", EventType::Behavior, Delivery::Worker};
constexpr EventKind kConnectOpen{"behavior.connect_open", EventType::Behavior, Delivery::Direct};
constexpr EventKind kConnectClose{"behavior.connect_close", EventType::Behavior, Delivery::Direct};
constexpr EventKind kParamsUpdate{"behavior.params_update", EventType::Behavior, Delivery::Worker};
constexpr EventKind kOtaResult{"behavior.ota_result", EventType::Behavior, Delivery::Direct};
constexpr EventKind kHandshakeFail{"error.handshake_fail", EventType::Error, Delivery::Direct};
constexpr EventKind kMtbfReport{"error.mtbf_report", EventType::Error, Delivery::Direct};
constexpr EventKind kDeviceSelftest{"status.device_selftest", EventType::Status, Delivery::Worker};
// Not the same event as kIkCalib below: this one goes out as data.ik_calibration with type Data,
// that one as status.ik_calib with type Status, and each has its own payload record.
constexpr EventKind kIkCalibration{"data.ik_calibration", EventType::Data, Delivery::Direct};
constexpr EventKind kRecordingStop{"data.recording_stop", EventType::Data, Delivery::Worker};
constexpr EventKind kCliCommand{"behavior.cli_command", EventType::Behavior, Delivery::Direct};
constexpr EventKind kCliSubSession{"behavior.cli_sub_session", EventType::Behavior, Delivery::Direct};
constexpr EventKind kDoctorCheck{"status.doctor_check", EventType::Status, Delivery::Direct};
constexpr EventKind kIkCalib{"status.ik_calib", EventType::Status, Delivery::Direct};
constexpr EventKind kTactileCalib{"status.tactile_calib", EventType::Status, Delivery::Direct};

// Devices in a device mode other than 0 and 3 produce no events at all.
bool silenced(const std::optional<DeviceTelemetryContext>& device) {
  // Only a known mode can silence. No device context, or one whose mode is not known, lets the
  // event through; a known mode 1 gives true, a known mode 3 gives false.
  return device && device->device_mode_known && device->device_mode != 0 && device->device_mode != 3;
}

// `build` makes the property object from the device context once the event is known to go out.
template <class Build>
void emit(const EventKind& kind, DeviceSerial serial, Build&& build) {
  // Comes first so that, with telemetry off, an emitter costs neither a context lookup nor the
  // building of properties.
  if (!telemetry_initialized()) return;
  std::optional<DeviceTelemetryContext> device;
  // Without a serial the context stays empty; silenced then returns false and the event goes out
  // with no device facts.
  if (serial) device = lookup_device_context(*serial);
  if (silenced(device)) return;
  // Runs on the calling thread for both deliveries, so track_event_async is handed a finished
  // object and never the payload record itself.
  const nlohmann::ordered_json properties = build(device);
  if (kind.delivery == Delivery::Direct) track_event(kind.name, properties);
  else track_event_async(kind.name, properties);
}

// The lambda holds the payload and kind by reference. That works because emit calls it before
// returning; a change that ran it later, say on a worker, would have to capture copies instead.
template <class Record>
void emit_record(const EventKind& kind, const Record& payload, DeviceSerial serial) {
  emit(kind, serial, [&](const auto& device) { return build_event_properties(payload, kind.type, device); });
}

}  // namespace

// There is no payload record here, so the call skips emit_record and uses the overload of
// build_event_properties that takes just type and device. The lambda needs no capture because
// kSdkInit is a namespace-scope constant.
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
