// The JSON form of the commands' report records (the writer is report/json_writer.hpp), their reading back,
// and the list of records whose writer is instantiated (at the end).
#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "console/lines.hpp"
#include "report/bundle.hpp"
#include "report/device.hpp"
#include "report/doctor.hpp"
#include "report/emit.hpp"
#include "report/json_writer.hpp"
#include "report/hand_model.hpp"
#include "report/logs.hpp"
#include "report/recording.hpp"
#include "report/tactile.hpp"
#include "report/update.hpp"
#include "report/upgrade.hpp"
#include "report/user.hpp"
#include "report/viz.hpp"
#include "commands/record/manifest.hpp"

namespace zarn::cli::report {
namespace {

using json_writer::Json;
using json_writer::kIsOptional;
using json_writer::Record;

// ---- reading a record back by its keys ----

bool read(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// Whole non-negative numbers in range only: 1.5, -1 and 2^32 for a u32 are refused, never truncated.
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
bool read(const Json& v, U& out) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}
template <class V>
bool read(const Json& v, std::map<std::string, V>& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, member] : v.items()) {
    if (!read(member, out[k])) return false;
  }
  return true;
}
template <class T>
bool read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return read(v, out.emplace());
}

// Fills the members of `record` named by its keys, except those in `skip`; a missing optional stays absent.
template <Record R>
std::expected<void, Error> read_fields(const Json& object, R& record, std::string_view what,
                                       std::initializer_list<std::string_view> skip) {
  if (!object.is_object()) return std::unexpected(Error(std::string(what) + " is not a JSON object"));
  std::optional<Error> failure;
  const auto one = [&](const auto& f) {
    if constexpr (requires { f.member; }) {
      if (failure || std::find(skip.begin(), skip.end(), f.key) != skip.end()) return;
      using M = std::remove_cvref_t<decltype(record.*(f.member))>;
      const auto it = object.find(std::string(f.key));
      if (it == object.end()) {
        if (!kIsOptional<M>) failure = Error(std::string(what) + " has no \"" + std::string(f.key) + "\"");
        return;
      }
      if (!read(*it, record.*(f.member))) {
        failure = Error(std::string(what) + " has an invalid \"" + std::string(f.key) + "\"");
      }
    }
  };
  core::apply_fields([&](const auto&... f) { (one(f), ...); }, json_writer::record_fields<R>());
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

// ---- JsonValue ----

JsonValue::JsonValue() : value_(std::make_shared<const Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_shared<const Json>(value)) {}

std::optional<std::string> JsonValue::compact() const {
  try {
    return value_->dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> JsonValue::string_at(std::initializer_list<std::string_view> keys) const {
  const Json* v = value_.get();
  for (std::string_view k : keys) {
    if (!v->is_object()) return std::nullopt;
    const auto it = v->find(std::string(k));
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// ---- the records ----

std::expected<CalibrationReport, Error> calibration_report_from(std::string sn, const JsonValue& result) {
  CalibrationReport report;
  report.sn = std::move(sn);
  if (auto r = read_fields(result.get(), report, "tactile calibration result", {"success", "sn"}); !r) {
    return std::unexpected(std::move(r).error());
  }
  return report;
}

std::expected<CalibrationReport, Error> tactile_calibration_report_from_result(std::string sn,
                                                                              const std::optional<std::string>& data) {
  if (!data) return std::unexpected(Error("SDK tactile calibration completed without result data"));
  const auto invalid = [](Error cause) {
    return std::unexpected(Error::caused_by("SDK returned invalid tactile calibration data", std::move(cause)));
  };
  Json parsed;
  try {
    parsed = Json::parse(*data);  // only white space may follow the value
  } catch (const Json::exception& e) {
    return invalid(Error(e.what()));
  }
  auto report = calibration_report_from(std::move(sn), JsonValue(parsed));
  if (!report) return invalid(std::move(report).error());
  return report;
}

template <class R>
JsonValue json_value(const R& record) {
  return JsonValue(json_writer::json_of(record));
}

namespace {

// The event's JSON in the mode's layout and a newline, flushed at once.
template <class Event>
std::expected<void, Error> print_event(OutputMode mode, const Event& event) {
  auto text = json_text(event, mode);
  if (!text) return std::unexpected(std::move(text).error());
  return console::write_report(*text + "\n");
}

}  // namespace

namespace calibration {

template <class Event>
std::expected<void, Error> emit_event(OutputMode mode, const Event& event) {
  constexpr bool kFinal = !std::is_same_v<Event, ProgressEvent>;
  if (mode == OutputMode::Human || (mode == OutputMode::Json && !kFinal)) return {};
  return print_event(mode, event);
}

}  // namespace calibration

std::expected<void, Error> emit_progress(OutputMode mode, const ProgressEvent& event) {
  if (mode != OutputMode::Jsonl) return {};
  return print_event(mode, event);
}

// Every record that is emitted, or converted to a JSON value, on its own.
#define ZARN_REPORT_RECORD(R)                                                          \
  template std::expected<std::string, Error> json_text<R>(const R&, OutputMode mode); \
  template JsonValue json_value<R>(const R&);

ZARN_REPORT_RECORD(UpdateReport)
ZARN_REPORT_RECORD(SkillsOnlyReport)
ZARN_REPORT_RECORD(DeviceListReport)
ZARN_REPORT_RECORD(PingReport)
ZARN_REPORT_RECORD(GetReport)
ZARN_REPORT_RECORD(ResourceListReport)
ZARN_REPORT_RECORD(LogDirReport)
ZARN_REPORT_RECORD(CalibrationReport)
ZARN_REPORT_RECORD(UpgradeListReport)
ZARN_REPORT_RECORD(UpgradeCheckReport)
ZARN_REPORT_RECORD(UpgradeReport)
ZARN_REPORT_RECORD(RollbackReport)
ZARN_REPORT_RECORD(LogListReport)
ZARN_REPORT_RECORD(DumpReport)
ZARN_REPORT_RECORD(ExportRenderReport)
ZARN_REPORT_RECORD(ExportManifest)
ZARN_REPORT_RECORD(HistoryReport)
ZARN_REPORT_RECORD(record::RecordingManifest)
ZARN_REPORT_RECORD(RecordingReport)
ZARN_REPORT_RECORD(ProgressEvent)
ZARN_REPORT_RECORD(ItemListReport)
ZARN_REPORT_RECORD(ItemListRow)
ZARN_REPORT_RECORD(ItemReport)
ZARN_REPORT_RECORD(CheckNode)
ZARN_REPORT_RECORD(ListView)
ZARN_REPORT_RECORD(ActionView)
ZARN_REPORT_RECORD(ExportView)
ZARN_REPORT_RECORD(PreviewView)
ZARN_REPORT_RECORD(ImportView)
ZARN_REPORT_RECORD(ShowView)
ZARN_REPORT_RECORD(calibration::ProgressEvent)
ZARN_REPORT_RECORD(calibration::ResultEvent)
ZARN_REPORT_RECORD(calibration::ErrorEvent)
ZARN_REPORT_RECORD(calibration::CancelledEvent)
ZARN_REPORT_RECORD(VizStartupReport)

#undef ZARN_REPORT_RECORD

template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ProgressEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ResultEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::ErrorEvent&);
template std::expected<void, Error> calibration::emit_event(OutputMode, const calibration::CancelledEvent&);

}  // namespace zarn::cli::report
