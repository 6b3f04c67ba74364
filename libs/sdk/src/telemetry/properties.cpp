// Each payload record's JSON form comes from one field list: key, member and what an absent optional becomes.

#include <zarn/nlohmann_json.hpp>

#include <cmath>
#include <tuple>

#include "telemetry/envelope.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk::telemetry {
namespace {

using Json = nlohmann::ordered_json;

enum class Absent { Omit, Null };

template <class Record, class Member>
struct Field {
  const char* key;
  Member Record::*member;
  Absent absent = Absent::Omit;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(const char* key, Member Record::*member, Absent absent = Absent::Omit) {
  return {key, member, absent};
}

Json value_of(const std::string& v) { return v; }
Json value_of(bool v) { return v; }
Json value_of(std::uint8_t v) { return v; }
Json value_of(std::uint32_t v) { return v; }
Json value_of(std::uint64_t v) { return v; }
Json value_of(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json value_of(const std::vector<std::string>& v) { return v; }
Json value_of(const std::map<std::string, std::string>& v) { return v; }
Json value_of(CloseReason v) {
  switch (v) {
    case CloseReason::Active: return "active";
    case CloseReason::Timeout: return "timeout";
    case CloseReason::Error: return "error";
  }
  return nullptr;
}
Json value_of(OtaStatus v) {
  switch (v) {
    case OtaStatus::Success: return "success";
    case OtaStatus::Fail: return "fail";
    case OtaStatus::Rollback: return "rollback";
  }
  return nullptr;
}

template <class T>
void put(Json& out, const char* key, const T& value, Absent) {
  out[key] = value_of(value);
}
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value, Absent absent) {
  if (value) out[key] = value_of(*value);
  else if (absent == Absent::Null) out[key] = nullptr;
}

template <class Record>
struct Fields;

template <>
struct Fields<ConnectClose> {
  static constexpr auto list = std::make_tuple(field("reason", &ConnectClose::reason));
};
template <>
struct Fields<ParamsUpdate> {
  static constexpr auto list = std::make_tuple(field("param_key", &ParamsUpdate::param_key));
};
template <>
struct Fields<OtaResult> {
  static constexpr auto list = std::make_tuple(field("status", &OtaResult::status));
};
template <>
struct Fields<HandshakeFail> {
  static constexpr auto list = std::make_tuple(field("reason", &HandshakeFail::reason));
};
template <>
struct Fields<MtbfReport> {
  static constexpr auto list =
      std::make_tuple(field("error_codes", &MtbfReport::error_codes), field("healthy_sec", &MtbfReport::healthy_sec),
                      field("active_min", &MtbfReport::active_min));
};
template <>
struct Fields<DeviceSelftest> {
  static constexpr auto list =
      std::make_tuple(field("event_id", &DeviceSelftest::event_id), field("node_id", &DeviceSelftest::node_id),
                      field("active_min", &DeviceSelftest::active_min),
                      field("occurred_at_ms", &DeviceSelftest::occurred_at_ms, Absent::Null),
                      field("data_len", &DeviceSelftest::data_len), field("important", &DeviceSelftest::important));
};
template <>
struct Fields<IkCalibration> {
  static constexpr auto list = std::make_tuple(field("profile_ref", &IkCalibration::profile_ref),
                                               field("calibration_ref", &IkCalibration::calibration_ref),
                                               field("action_data", &IkCalibration::action_data));
};
template <>
struct Fields<RecordingStop> {
  static constexpr auto list = std::make_tuple(field("duration_ms", &RecordingStop::duration_ms));
};
template <>
struct Fields<CliCommand> {
  static constexpr auto list =
      std::make_tuple(field("command", &CliCommand::command), field("result", &CliCommand::result),
                      field("exit_code", &CliCommand::exit_code), field("target_kind", &CliCommand::target_kind),
                      field("output_mode", &CliCommand::output_mode), field("duration_ms", &CliCommand::duration_ms));
};
template <>
struct Fields<CliSubSession> {
  static constexpr auto list =
      std::make_tuple(field("topic", &CliSubSession::topic), field("frames", &CliSubSession::frames));
};
template <>
struct Fields<DoctorCheck> {
  static constexpr auto list =
      std::make_tuple(field("check_id", &DoctorCheck::check_id), field("layer", &DoctorCheck::layer),
                      field("result", &DoctorCheck::result));
};
template <>
struct Fields<IkCalib> {
  static constexpr auto list = std::make_tuple(
      field("result", &IkCalib::result), field("fail_reason", &IkCalib::fail_reason),
      field("duration_ms", &IkCalib::duration_ms), field("quality_grade", &IkCalib::quality_grade),
      field("position_rms_mm", &IkCalib::position_rms_mm), field("rotation_rms_deg", &IkCalib::rotation_rms_deg),
      field("hyperext_joints", &IkCalib::hyperext_joints));
};
template <>
struct Fields<TactileCalib> {
  static constexpr auto list = std::make_tuple(
      field("result", &TactileCalib::result), field("duration_ms", &TactileCalib::duration_ms),
      field("best_val_loss", &TactileCalib::best_val_loss), field("alive_taxels", &TactileCalib::alive_taxels),
      field("dead_pct", &TactileCalib::dead_pct), field("verified_alive_taxels", &TactileCalib::verified_alive_taxels));
};

template <class Record>
Json payload_json(const Record& record) {
  Json out = Json::object();
  std::apply([&](const auto&... f) { (put(out, f.key, record.*(f.member), f.absent), ...); }, Fields<Record>::list);
  return out;
}

template <class Record>
Json properties_of(const Record& record, EventType type, DeviceContextRef device) {
  return event_properties(payload_json(record), type, device);
}

}  // namespace

Json build_event_properties(EventType type, DeviceContextRef device) {
  return event_properties(std::nullopt, type, device);
}

#define ZARN_TELEMETRY_PROPERTIES(Record)                                                       \
  Json build_event_properties(const Record& payload, EventType type, DeviceContextRef device) { \
    return properties_of(payload, type, device);                                                \
  }
ZARN_TELEMETRY_PROPERTIES(ConnectClose)
ZARN_TELEMETRY_PROPERTIES(ParamsUpdate)
ZARN_TELEMETRY_PROPERTIES(OtaResult)
ZARN_TELEMETRY_PROPERTIES(HandshakeFail)
ZARN_TELEMETRY_PROPERTIES(MtbfReport)
ZARN_TELEMETRY_PROPERTIES(DeviceSelftest)
ZARN_TELEMETRY_PROPERTIES(IkCalibration)
ZARN_TELEMETRY_PROPERTIES(RecordingStop)
ZARN_TELEMETRY_PROPERTIES(CliCommand)
ZARN_TELEMETRY_PROPERTIES(CliSubSession)
ZARN_TELEMETRY_PROPERTIES(DoctorCheck)
ZARN_TELEMETRY_PROPERTIES(IkCalib)
ZARN_TELEMETRY_PROPERTIES(TactileCalib)
#undef ZARN_TELEMETRY_PROPERTIES

}  // namespace zarn::sdk::telemetry
